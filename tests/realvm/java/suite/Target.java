package suite;

/** A class the collector may instrument; its instrumented form answers differently. */
public final class Target {
    private Target() {}

    public static String value() {
        return "original";
    }
}
