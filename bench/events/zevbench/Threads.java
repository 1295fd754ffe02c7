package zevbench;

import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.Arrays;
import java.util.concurrent.CyclicBarrier;

/**
 * N threads each call a traced method M times, all at once (they start together at a barrier).
 * Each thread times its own loop, on the wall clock and in its own CPU time; prints one line:
 *
 *   threads N calls M wall-ns-per-call MEDIAN cpu-ns-per-call MEDIAN checksum C
 *
 * (medians over the threads). A per-call cost that grows with N shows a shared lock or a shared
 * cache line on the path of a call.
 *
 *   java -cp . zevbench.Threads N M
 */
public final class Threads {
  public static void main(String[] args) throws Exception {
    final int threads = Integer.parseInt(args[0]);
    final int calls = Integer.parseInt(args[1]);
    final ThreadMXBean mx = ManagementFactory.getThreadMXBean();
    final boolean cpuTimed = mx.isCurrentThreadCpuTimeSupported();
    final CyclicBarrier start = new CyclicBarrier(threads);
    final double[] wallNs = new double[threads];
    final double[] cpuNs = new double[threads];
    final long[] sums = new long[threads];
    Thread[] workers = new Thread[threads];
    for (int t = 0; t < threads; t++) {
      final int index = t;
      workers[t] = new Thread(() -> {
        try {
          start.await();
        } catch (Exception e) {
          throw new RuntimeException(e);
        }
        long cpu0 = cpuTimed ? mx.getCurrentThreadCpuTime() : 0;
        long wall0 = System.nanoTime();
        long sum = 0;
        for (int i = 0; i < calls; i++) sum += Leaf.step(i, index);
        long wall1 = System.nanoTime();
        long cpu1 = cpuTimed ? mx.getCurrentThreadCpuTime() : 0;
        wallNs[index] = (wall1 - wall0) / (double) calls;
        cpuNs[index] = (cpu1 - cpu0) / (double) calls;
        sums[index] = sum;
      }, "worker-" + t);
      workers[t].start();
    }
    long checksum = 0;
    for (int t = 0; t < threads; t++) {
      workers[t].join();
      checksum += sums[t];
    }
    System.out.printf("threads %d calls %d wall-ns-per-call %.2f cpu-ns-per-call %.2f checksum %d%n",
        threads, calls, median(wallNs), median(cpuNs), checksum);
  }

  private static double median(double[] values) {
    double[] v = values.clone();
    Arrays.sort(v);
    int n = v.length;
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
}
