package sample;

public interface Shape {
    int value();

    default int sides() {
        return 4;
    }

    static Shape make(int v) {
        return new Tricky(v);
    }
}
