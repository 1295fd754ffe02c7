package java.zev;

/** Which method ids are traced; instrumented code consults it on every entry and exit. */
public final class TracedMethods {
    private TracedMethods() {}

    /**
     * Ids run from 0 up to, not including, this bound: 16 MB of flags at most, far more methods
     * than a program has. An id at or past it cannot be held and is dropped.
     */
    static final int LIMIT = 1 << 24;

    // Replaced, never changed in place, once set; readers take no lock.
    static volatile boolean[] traced = new boolean[4096];

    public static void setTraced(int id) {
        if (id < 0) return;
        if (id >= LIMIT) {
            dropped(id);
            return;
        }
        synchronized (TracedMethods.class) {
            boolean[] current = traced;
            if (id >= current.length) {
                // Doubling from 4096 reaches LIMIT exactly, so size never passes it.
                int size = current.length;
                while (size <= id) size *= 2;
                boolean[] grown = new boolean[size];
                System.arraycopy(current, 0, grown, 0, current.length);
                grown[id] = true;
                traced = grown;
            } else if (!current[id]) {
                current[id] = true;
            } else {
                return;
            }
        }
        Capture.reportTraced(id);
    }

    private static void dropped(int id) {
        String line = "[ZEV] runtime: traced method id " + id + " is past the table's limit of "
                + LIMIT + "; the method is not traced";
        try {
            java.zev.io._IO.err(line);
        } catch (Throwable noAgent) {
            System.err.println(line);
        }
    }

    public static boolean isTraced(int id) {
        boolean[] t = traced;
        return id >= 0 && id < t.length && t[id];
    }
}
