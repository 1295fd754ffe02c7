package suite;

/** A class the collector answers with a negative length other than -1. */
public final class Refused {
    private Refused() {}

    public static String value() {
        return "refused";
    }
}
