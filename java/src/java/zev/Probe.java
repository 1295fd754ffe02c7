package java.zev;

/**
 * Called by instrumented code: on every entry and exit of a traced method, with the method's id,
 * and where values are recorded, with the receiver and arguments, the result or the thrown object,
 * and every field write, array element write and creation (with the site's id). Nothing thrown
 * here reaches the program, a stack overflow on the way in included; nothing of the program is
 * called (no toString, hashCode or equals); what cannot be recorded is counted as lost.
 */
public final class Probe {
    private Probe() {}

    /** The result of a void method, for exitValue. */
    public static final Object VOID = new Object();

    /**
     * Changed by every probe, and every exit probe's call, that a stack overflow cut short: the
     * threads then send their stacks as they are, so that the calls whose exits were lost end.
     * Written without a call (instrumented code increments it where its exit probe's call failed).
     */
    public static volatile int overflows;

    public static void enter(int id) {
        try {
            if (Capture.on && TracedMethods.isTraced(id)) Capture.record(TraceFormat.ENTER, id);
        } catch (Throwable t) {
            if (t instanceof StackOverflowError) overflows++;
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
            if (t instanceof StackOverflowError) overflows++;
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
            if (t instanceof StackOverflowError) overflows++;
            try {
                Lost.by(t);
            } catch (Throwable again) {
                // Not even the count: the stack is still too full.
            }
        }
    }

    /**
     * Before an athrow of traced method: t is about to be thrown at bci, its index in the method
     * as compiled. Reported unless this thread reported t last.
     */
    public static void thrown(Throwable t, int method, int bci) {
        try {
            if (Capture.on && TracedMethods.isTraced(method)) Capture.probedException(t, method, bci, true);
        } catch (Throwable e) {
            try {
                Lost.by(e);
            } catch (Throwable again) {
                // Not even the count: the stack is still too full.
            }
        }
    }

    /**
     * At the entry of a handler of traced method (bci: the handler's index in the method as
     * compiled), and in the probes' own catch-all (bci -1) before the exit by exception: t has
     * reached a traced frame. Reported unless this thread reported t last.
     */
    public static void caught(Throwable t, int method, int bci) {
        try {
            if (Capture.on && TracedMethods.isTraced(method)) Capture.probedException(t, method, bci, false);
        } catch (Throwable e) {
            try {
                Lost.by(e);
            } catch (Throwable again) {
                // Not even the count: the stack is still too full.
            }
        }
    }

    /**
     * Entry with the receiver (null for a static method and a constructor) and the arguments,
     * primitives boxed.
     */
    public static void enterValues(int id, Object receiver, Object[] args) {
        try {
            if (!Capture.on || !TracedMethods.isTraced(id)) return;
            ThreadBuffer b = Capture.claim();
            if (b == null) return;
            try {
                b.enterValues(id, System.nanoTime(), receiver, args);
            } finally {
                b.busy = false;
            }
        } catch (Throwable t) {
            if (t instanceof StackOverflowError) overflows++;
            try {
                Lost.by(t);
            } catch (Throwable again) {
                // Not even the count: the stack is still too full.
            }
        }
    }

    /** Exit with the result, boxed; VOID for a void method, the new object for a constructor. */
    public static void exitValue(int id, Object value) {
        try {
            if (Capture.on && TracedMethods.isTraced(id)) one(TraceFormat.EXIT_VALUE, id, value);
        } catch (Throwable t) {
            if (t instanceof StackOverflowError) overflows++;
            try {
                Lost.by(t);
            } catch (Throwable again) {
                // Not even the count: the stack is still too full.
            }
        }
    }

    public static void exitThrowValue(int id, Throwable thrown) {
        try {
            if (Capture.on && TracedMethods.isTraced(id)) one(TraceFormat.EXIT_THROW_VALUE, id, thrown);
        } catch (Throwable t) {
            if (t instanceof StackOverflowError) overflows++;
            try {
                Lost.by(t);
            } catch (Throwable again) {
                // Not even the count: the stack is still too full.
            }
        }
    }

    /** A putfield (target null for a putstatic, and for a write to an uninitialised this). */
    public static void putField(Object target, Object value, int site) {
        try {
            if (!Capture.on) return;
            ThreadBuffer b = Capture.claim();
            if (b == null) return;
            try {
                b.fieldWrite(site, System.nanoTime(), target, value);
            } finally {
                b.busy = false;
            }
        } catch (Throwable t) {
            if (t instanceof StackOverflowError) overflows++;
            try {
                Lost.by(t);
            } catch (Throwable again) {
                // Not even the count: the stack is still too full.
            }
        }
    }

    public static void putArray(Object array, int index, Object value, int site) {
        try {
            if (!Capture.on) return;
            ThreadBuffer b = Capture.claim();
            if (b == null) return;
            try {
                b.arrayWrite(site, System.nanoTime(), array, index, value);
            } finally {
                b.busy = false;
            }
        } catch (Throwable t) {
            if (t instanceof StackOverflowError) overflows++;
            try {
                Lost.by(t);
            } catch (Throwable again) {
                // Not even the count: the stack is still too full.
            }
        }
    }

    /** A new object (its constructor has returned) or a new array. */
    public static void created(Object object, int site) {
        try {
            if (Capture.on) one(TraceFormat.NEW, site, object);
        } catch (Throwable t) {
            if (t instanceof StackOverflowError) overflows++;
            try {
                Lost.by(t);
            } catch (Throwable again) {
                // Not even the count: the stack is still too full.
            }
        }
    }

    private static void one(byte kind, int id, Object value) {
        ThreadBuffer b = Capture.claim();
        if (b == null) return;
        try {
            b.oneValue(kind, id, System.nanoTime(), value);
        } finally {
            b.busy = false;
        }
    }
}
