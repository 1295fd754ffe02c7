package sample;

public class Base {
    protected final int v;

    public Base(int v) {
        if (v > 1000) throw new IllegalArgumentException("too big: " + v);
        this.v = v;
    }

    public int value() {
        return v;
    }
}
