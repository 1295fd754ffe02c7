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
}
