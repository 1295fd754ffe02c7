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
     * The VM is dying, after its exit hooks: the trace ends here, saying so when the hooks did
     * not run (Runtime.halt).
     */
    public static void vmDeath() {
        try {
            Capture.vmDeath();
        } catch (Throwable t) {
            // The agent's VM-death callback must not see an exception of ours.
        }
    }
}
