package shapes;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ForkJoinPool;
import java.util.concurrent.TimeUnit;

/**
 * Program shapes that real programs have and the runtime must survive with exact counts; one per
 * argument. Unit.work is the traced method they count.
 */
public final class Shapes {
    private Shapes() {}

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "short-threads":
                shortThreads(Integer.parseInt(args[1]));
                break;
            case "virtual-threads":
                virtualThreads(Integer.parseInt(args[1]));
                break;
            case "common-pool":
                commonPool();
                break;
            case "racing-throws":
                racingThrows();
                break;
            case "busy":
                busy(Integer.parseInt(args[1]), args.length > 2 ? args[2] : null);
                break;
            case "halt":
                halt();
                break;
            case "exit-hooks":
                exitHooks();
                break;
            case "hostile":
                hostile();
                break;
            case "overflows":
                overflows();
                break;
            case "own-overflows":
                ownOverflows(Integer.parseInt(args[1]));
                break;
            default:
                throw new IllegalArgumentException(args[0]);
        }
    }

    // One after another, each thread calling work three times; none outlives its join.
    static void shortThreads(int n) throws InterruptedException {
        for (int i = 0; i < n; i++) {
            Thread t = new Thread(() -> {
                for (int k = 0; k < 3; k++) Unit.work(k);
            }, "short-" + i);
            t.start();
            t.join();
        }
        System.out.println("short threads " + n + " sum " + Unit.sum);
    }

    // Through reflection: the file compiles for 17 and runs on 21+.
    static void virtualThreads(int n) throws Exception {
        Object builder = Thread.class.getMethod("ofVirtual").invoke(null);
        java.lang.reflect.Method start =
                Class.forName("java.lang.Thread$Builder").getMethod("start", Runnable.class);
        List<Thread> batch = new ArrayList<>();
        for (int i = 0; i < n; i++) {
            final int k = i;
            batch.add((Thread) start.invoke(builder, (Runnable) () -> Unit.work(k)));
            if (batch.size() == 1000) {
                for (Thread t : batch) t.join();
                batch.clear();
            }
        }
        for (Thread t : batch) t.join();
        System.out.println("virtual threads " + n + " sum " + Unit.sum);
    }

    // The common pool's workers clear their thread locals between tasks.
    static void commonPool() throws Exception {
        ForkJoinPool pool = ForkJoinPool.commonPool();
        for (int round = 0; round < 200; round++) {
            List<java.util.concurrent.Future<?>> tasks = new ArrayList<>();
            for (int i = 0; i < 20; i++) {
                final int k = i;
                tasks.add(pool.submit(() -> Unit.work(k)));
            }
            for (java.util.concurrent.Future<?> f : tasks) f.get();
        }
        System.out.println("common pool parallelism " + pool.getParallelism() + " sum " + Unit.sum);
    }

    // Eight threads released at once into their first throws.
    static void racingThrows() throws InterruptedException {
        CountDownLatch go = new CountDownLatch(1);
        Thread[] threads = new Thread[8];
        for (int i = 0; i < threads.length; i++) {
            threads[i] = new Thread(() -> {
                try {
                    go.await();
                } catch (InterruptedException e) {
                    return;
                }
                for (int k = 0; k < 1250; k++) Unit.fail(k);
            }, "thrower-" + i);
            threads[i].start();
        }
        go.countDown();
        for (Thread t : threads) t.join();
        System.out.println("caught " + Unit.caught);
    }

    // Many calls while the collector may not be reading; prints when they are done, then waits
    // for the file named, if any, before it ends.
    static void busy(int n, String waitFor) throws Exception {
        for (int i = 0; i < n; i++) Unit.work(i);
        System.out.println("busy done " + Unit.sum);
        if (waitFor != null) {
            java.nio.file.Path p = java.nio.file.Paths.get(waitFor);
            while (!java.nio.file.Files.exists(p)) TimeUnit.MILLISECONDS.sleep(20);
        }
    }

    // Work that the runtime has sent, then a halt: the exit hooks never run.
    static void halt() throws InterruptedException {
        for (int i = 0; i < 1000; i++) Unit.work(i);
        Thread worker = new Thread(() -> {
            for (int i = 0; i < 500; i++) Unit.work(i);
        }, "worker");
        worker.start();
        worker.join();
        Runtime.getRuntime().addShutdownHook(new Thread(() -> System.out.println("hook ran")));
        System.out.println("halting");
        System.out.flush();
        Runtime.getRuntime().halt(5);
    }

    // System.exit from a thread of the program while main still works, and a program hook that
    // works after a pause: its calls reach the trace, however long after the exit began.
    static void exitHooks() throws InterruptedException {
        for (int i = 0; i < 100; i++) Unit.work(i);
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            try {
                Thread.sleep(500);
            } catch (InterruptedException e) {
                throw new IllegalStateException(e);
            }
            for (int i = 0; i < 200; i++) Unit.work(i);
            System.out.println("hook ran");
        }, "program-hook"));
        new Thread(() -> System.exit(4), "exiter").start();
        while (true) Thread.sleep(10);
    }

    // A stack overflow and a full heap inside traced code, both caught by the program.
    static void hostile() {
        try {
            Unit.down(0);
        } catch (StackOverflowError e) {
            System.out.println("overflow caught");
        }
        List<long[]> hog = new ArrayList<>();
        try {
            while (true) hog.add(Unit.block());
        } catch (OutOfMemoryError e) {
            int held = hog.size();
            hog = null;
            System.out.println("out of memory caught" + (held > 0 ? "" : " early"));
        }
        Unit.work(1);
        System.out.println("still running " + Unit.sum);
    }

    // A recursion that overflows the stack, caught by its caller, again and again: the calls
    // made after each catch are the caller's.
    static void overflows() {
        int caught = 0;
        for (int round = 0; round < 6; round++) {
            try {
                Unit.down(0);
            } catch (StackOverflowError e) {
                caught++;
            }
            Unit.work(round);
        }
        System.out.println("overflows caught " + caught);
    }

    // Each round's stack overflow is caught where it happens and passed on as it is: the caller
    // gets that very object, whatever the traced frames between did at the edge of the stack.
    static void ownOverflows(int rounds) {
        int same = 0;
        for (int round = 0; round < rounds; round++) {
            Unit.first = null;
            try {
                Unit.edge(0);
            } catch (StackOverflowError e) {
                if (e == Unit.first) same++;
            }
        }
        System.out.println("own overflows " + same + " of " + rounds);
    }
}
