package java.zev;

public final class AgentReady {
    private AgentReady() {}

    public static void nativeAgentLoaded() {
        TestLog.add("nativeAgentLoaded");
        TestHooks.maybeThrow("nativeAgentLoaded");
    }

    public static void start() {
        TestLog.add("start");
        TestHooks.maybeThrow("start");
    }
}
