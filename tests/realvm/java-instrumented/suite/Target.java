package suite;

/** What the scripted collector hands back for suite.Target. */
public final class Target {
    private Target() {}

    public static String value() {
        return "instrumented";
    }
}
