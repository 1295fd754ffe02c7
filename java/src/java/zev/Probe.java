package java.zev;

/**
 * Called by instrumented code on every entry and exit of a method, with the method's id. Nothing
 * thrown here reaches the program, a stack overflow on the way in included.
 */
public final class Probe {
    private Probe() {}

    public static void enter(int id) {
        try {
            if (Capture.on && TracedMethods.isTraced(id)) Capture.record(TraceFormat.ENTER, id);
        } catch (Throwable t) {
            try {
                Lost.by(t);
            } catch (Throwable again) {
                // Not even the count: the stack is still too full.
            }
        }
    }

    public static void exit(int id) {
        try {
            if (Capture.on && TracedMethods.isTraced(id)) Capture.record(TraceFormat.EXIT, id);
        } catch (Throwable t) {
            try {
                Lost.by(t);
            } catch (Throwable again) {
                // Not even the count: the stack is still too full.
            }
        }
    }

    /** The method ends by an exception (thrown there or passing through). */
    public static void exitThrow(int id) {
        try {
            if (Capture.on && TracedMethods.isTraced(id)) Capture.record(TraceFormat.EXIT_THROW, id);
        } catch (Throwable t) {
            try {
                Lost.by(t);
            } catch (Throwable again) {
                // Not even the count: the stack is still too full.
            }
        }
    }
}
