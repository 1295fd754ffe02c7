package java.zev;

/** Lets a test make one of the agent's callbacks throw: -Dzev.test.throwIn=NAME. */
final class TestHooks {
    private TestHooks() {}

    static void maybeThrow(String callback) {
        if (callback.equals(System.getProperty("zev.test.throwIn"))) {
            throw new IllegalStateException(callback + " throws");
        }
    }
}
