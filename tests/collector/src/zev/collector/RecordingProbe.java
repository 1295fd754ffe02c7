package zev.collector;

import java.util.ArrayList;
import java.util.List;

/** Stands in for the runtime's probes in the tests: every call, in order, with what it was given. */
public final class RecordingProbe {
    public static final Object VOID = new Object();
    public static volatile int overflows;
    static final List<Object[]> calls = new ArrayList<>();
    // The probe ("exitThrow" for both of its forms, or "caught") whose call fails as a call on a
    // full stack does, with a StackOverflowError of its own; null: none.
    static volatile String overflowing;

    private RecordingProbe() {}

    private static synchronized void add(Object... call) {
        calls.add(call);
    }

    static synchronized List<Object[]> take() {
        List<Object[]> all = new ArrayList<>(calls);
        calls.clear();
        return all;
    }

    public static void enter(int id) {
        add("enter", id);
    }

    public static void exit(int id) {
        add("exit", id);
    }

    public static void exitThrow(int id) {
        overflowIf("exitThrow");
        add("exitThrow", id);
    }

    public static void enterValues(int id, Object receiver, Object[] args) {
        add("enter", id, receiver, args);
    }

    public static void exitValue(int id, Object value) {
        add("exit", id, value);
    }

    public static void exitThrowValue(int id, Throwable thrown) {
        overflowIf("exitThrow");
        add("exitThrow", id, thrown);
    }

    public static void thrown(Throwable t, int id, int bci) {
        overflowIf("thrown");
        add("thrown", id, t);
    }

    public static void caught(Throwable t, int id, int bci) {
        overflowIf("caught");
        add("caught", id, t);
    }

    private static void overflowIf(String probe) {
        if (probe.equals(overflowing)) throw new StackOverflowError();
    }

    public static void putField(Object target, Object value, int site) {
        add("put", site, target, value);
    }

    public static void putArray(Object array, int index, Object value, int site) {
        add("put[]", site, array, index, value);
    }

    public static void created(Object object, int site) {
        add("new", site, object);
    }
}
