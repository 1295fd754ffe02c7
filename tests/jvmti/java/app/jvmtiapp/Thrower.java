package jvmtiapp;

/** Kept apart so that its small constant pool puts the athrow at bytecode index 9. */
final class Thrower {
    private Thrower() {}

    static void thrower() {
        throw new IllegalStateException("thrown by probe");
    }
}
