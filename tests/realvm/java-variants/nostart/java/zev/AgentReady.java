package java.zev;

/** An AgentReady whose nativeAgentLoaded throws and catches before the agent has started. */
public final class AgentReady {
    private AgentReady() {}

    static void beforeStart() {
        throw new IllegalStateException("before start");
    }

    public static void nativeAgentLoaded() {
        TestLog.add("nativeAgentLoaded");
        try {
            beforeStart();
        } catch (IllegalStateException e) {
            TestLog.add("caught before start");
        }
    }

    public static void start() {
        TestLog.add("start");
    }
}
