package suite;

/** A class kept out of the working set: it is only registered with the collector. */
public final class Registered {
    private Registered() {}

    public static int touch() {
        return 1;
    }
}
