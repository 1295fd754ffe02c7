package hardening;

import java.nio.file.Files;
import java.nio.file.Paths;

/**
 * Ends the VM while another thread's class waits for a reply that the collector never sends.
 * args[0]: "exit" calls System.exit(3); "hook" does the same with a shutdown hook of its own
 * that loads a class; "term" waits for the test's SIGTERM; "join" waits for the class to load
 * (a bounded collector gives up on its reply). args[1]: a file that receives the pid.
 */
public final class StuckExit {
    private StuckExit() {}

    /** The class whose reply never comes. */
    static final class Late {
        private Late() {}
    }

    /** A class that the program's shutdown hook loads. */
    static final class AtExit {
        private AtExit() {}
    }

    private static boolean defining(Thread thread) {
        for (StackTraceElement frame : thread.getStackTrace()) {
            if (frame.getMethodName().startsWith("defineClass")) return true;
        }
        return false;
    }

    public static void main(String[] args) throws Exception {
        Files.write(Paths.get(args[1]), Long.toString(ProcessHandle.current().pid()).getBytes());
        // What the waiting loop and the messages need, loaded before the stream is blocked.
        defining(Thread.currentThread());
        Thread.sleep(1);
        System.out.println("waiting");
        if (args[0].equals("hook")) {
            Runtime.getRuntime().addShutdownHook(new Thread(new Runnable() {
                public void run() {
                    try {
                        Class.forName("hardening.StuckExit$AtExit");
                        System.out.println("at exit loaded");
                    } catch (Throwable t) {
                        System.out.println("at exit failed");
                    }
                }
            }));
        }
        Thread loader = new Thread(new Runnable() {
            public void run() {
                try {
                    Class.forName("hardening.StuckExit$Late");
                    System.out.println("late loaded");
                } catch (Throwable t) {
                    System.out.println("late failed");
                }
            }
        }, "late-loader");
        loader.setDaemon(true);
        loader.start();
        if (args[0].equals("join")) {
            loader.join();
            System.out.println("joined");
            return;
        }
        while (!defining(loader)) Thread.sleep(1);
        System.out.println("exiting");
        System.out.flush();
        if (!args[0].equals("term")) System.exit(3);
        Thread.sleep(600000);
    }
}
