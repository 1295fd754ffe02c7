package java.zev;

/** Called by instrumented code on every entry and exit of a method, with the method's id. */
public final class Probe {
    private Probe() {}

    public static void enter(int id) {
        if (Capture.on && TracedMethods.isTraced(id)) Capture.record(TraceFormat.ENTER, id);
    }

    public static void exit(int id) {
        if (Capture.on && TracedMethods.isTraced(id)) Capture.record(TraceFormat.EXIT, id);
    }

    /** The method ends by an exception (thrown there or passing through). */
    public static void exitThrow(int id) {
        if (Capture.on && TracedMethods.isTraced(id)) Capture.record(TraceFormat.EXIT_THROW, id);
    }
}
