package java.zev;

public final class TracedMethods {
    private TracedMethods() {}

    public static void setTraced(int id) {
        TestLog.add("setTraced " + id);
        TestHooks.maybeThrow("setTraced");
    }
}
