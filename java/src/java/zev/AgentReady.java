package java.zev;

/** The agent's two start-up calls into the runtime. */
public final class AgentReady {
    private AgentReady() {}

    private static boolean loaded;
    private static boolean startRequested;

    /** The VM is up and the agent's natives are registered. */
    public static void nativeAgentLoaded() {
        boolean start;
        synchronized (AgentReady.class) {
            loaded = true;
            start = startRequested;
        }
        if (start) Capture.start();
    }

    /** Capture starts: opens the trace channel. Waits for the natives if they are not there yet. */
    public static void start() {
        synchronized (AgentReady.class) {
            if (!loaded) {
                startRequested = true;
                return;
            }
        }
        Capture.start();
    }

    /**
     * The VM is dying. After a normal exit the exit flush has ended the trace already; otherwise
     * the exit hooks did not run (Runtime.halt), and the trace is ended here, saying so.
     */
    public static void vmDeath() {
        try {
            Capture.finish(true);
        } catch (Throwable t) {
            // The agent's VM-death callback must not see an exception of ours.
        }
    }
}
