package hardening;

import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Threads released together, each defining its own classes through a fresh loader for every
 * few classes. Prints one line: how many were defined, the values they answered and failures.
 * Arguments: threads, classes per thread, classes per loader and, optionally, the group of
 * the first thread (thread t defines the classes of group first + t) and "reverse" (each
 * thread defines its classes from the last to the first).
 */
public final class Storm {
    private Storm() {}

    public static void main(String[] args) throws Exception {
        final int threads = Integer.parseInt(args[0]);
        final int perThread = Integer.parseInt(args[1]);
        final int perLoader = Integer.parseInt(args[2]);
        final int firstGroup = args.length > 3 ? Integer.parseInt(args[3]) : 0;
        final boolean reverse = args.length > 4 && args[4].equals("reverse");
        final CyclicBarrier barrier = new CyclicBarrier(threads);
        final Map<String, Integer> values = new ConcurrentHashMap<>();
        final AtomicInteger defined = new AtomicInteger();
        final AtomicInteger failures = new AtomicInteger();
        Thread[] all = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            final String group = String.format("%02d", firstGroup + t);
            all[t] = new Thread(() -> {
                try {
                    barrier.await();
                    Generated.Loader loader = null;
                    for (int c = 0; c < perThread; c++) {
                        if (c % perLoader == 0) loader = new Generated.Loader();
                        Class<?> k = loader.define(Generated.simpleName(group, reverse ? perThread - 1 - c : c));
                        defined.incrementAndGet();
                        values.merge(Generated.value(k), 1, Integer::sum);
                    }
                } catch (Throwable e) {
                    failures.incrementAndGet();
                    e.printStackTrace();
                }
            });
            all[t].start();
        }
        for (Thread t : all) t.join();
        System.out.println("storm defined=" + defined.get() + " values=" + new TreeMap<>(values)
                + " failures=" + failures.get());
    }
}
