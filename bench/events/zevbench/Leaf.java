package zevbench;

/** The traced method of Threads: a little work that the JIT cannot fold away across calls. */
final class Leaf {
  static long step(int i, int thread) {
    return (i ^ thread) & 7;
  }
}
