package suite;

/** A class the collector declines to instrument (reply 0). */
public final class Declined {
    private Declined() {}

    public static String value() {
        return "declined";
    }
}
