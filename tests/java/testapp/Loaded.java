package testapp;

final class Loaded {
    static int value() {
        return 42;
    }
}
