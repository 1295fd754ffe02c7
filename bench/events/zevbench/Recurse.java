package zevbench;

/**
 * A recursive workload: the naive Fibonacci recursion, ROUNDS times, so that every traced call
 * is a short one and the call stack goes deep and back many times. Only Fib is traced.
 *
 *   java -cp . zevbench.Recurse [N] [ROUNDS]
 */
public final class Recurse {
  public static void main(String[] args) {
    int n = args.length > 0 ? Integer.parseInt(args[0]) : 25;
    int rounds = args.length > 1 ? Integer.parseInt(args[1]) : 10;
    long sum = 0;
    for (int r = 0; r < rounds; r++) sum += Fib.fib(n);
    System.out.println("fib(" + n + ") x " + rounds + " = " + sum);
  }
}
