package jvmtiapp;

/** Loaded once, then redefined by the Java agent. */
final class Redefinable {
    private Redefinable() {}

    static String value() {
        return "ORIGINAL";
    }
}
