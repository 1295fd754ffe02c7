package jvmtiapp;

/** Loaded just before the program ends: its registration is the last one buffered. */
final class LastLoaded {
    private LastLoaded() {}

    static String value() {
        return "loaded";
    }
}
