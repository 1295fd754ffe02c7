package java.zev;

/** Which method ids are traced; instrumented code consults it on every entry and exit. */
public final class TracedMethods {
    private TracedMethods() {}

    // Replaced, never changed in place, once set; readers take no lock.
    static volatile boolean[] traced = new boolean[4096];

    public static void setTraced(int id) {
        if (id < 0) return;
        synchronized (TracedMethods.class) {
            boolean[] current = traced;
            if (id >= current.length) {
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

    public static boolean isTraced(int id) {
        boolean[] t = traced;
        return id >= 0 && id < t.length && t[id];
    }
}
