package zevbench;

/** The traced side of Recurse: fib(n) makes 2 fib(n + 1) - 1 calls. */
final class Fib {
  static int fib(int n) {
    return n < 2 ? n : fib(n - 1) + fib(n - 2);
  }
}
