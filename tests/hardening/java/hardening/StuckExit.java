package hardening;

/**
 * Ends the VM while another thread's class waits for the collector's reply (the collector
 * never sends it). args[0]: "exit" calls System.exit(3), "halt" Runtime.halt(4), "term" waits
 * for the test to send SIGTERM.
 */
public final class StuckExit {
    private StuckExit() {}

    /** The class whose reply never comes. */
    static final class Late {
        private Late() {}
    }

    private static boolean defining(Thread thread) {
        for (StackTraceElement frame : thread.getStackTrace()) {
            if (frame.getMethodName().startsWith("defineClass")) return true;
        }
        return false;
    }

    public static void main(String[] args) throws Exception {
        // What the waiting loop below loads, loaded before the stream is blocked.
        defining(Thread.currentThread());
        Thread.sleep(1);
        System.out.println("exiting");
        Thread loader = new Thread(new Runnable() {
            public void run() {
                try {
                    Class.forName("hardening.StuckExit$Late");
                    System.out.println("late loaded");
                } catch (Throwable t) {
                    System.out.println("late failed " + t);
                }
            }
        }, "late-loader");
        loader.setDaemon(true);
        loader.start();
        while (!defining(loader)) Thread.sleep(1);
        System.out.println("exiting");
        System.out.flush();
        if (args[0].equals("exit")) System.exit(3);
        if (args[0].equals("halt")) Runtime.getRuntime().halt(4);
        Thread.sleep(600000);
    }
}
