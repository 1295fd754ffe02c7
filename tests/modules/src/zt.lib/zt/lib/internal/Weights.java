package zt.lib.internal;

public final class Weights {
    private Weights() {}

    /** Multiples of three weigh their square, the others themselves. */
    public static int weigh(int k) {
        return k % 3 == 0 ? square(k) : k;
    }

    private static int square(int k) {
        return k * k;
    }
}
