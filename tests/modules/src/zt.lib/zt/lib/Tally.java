package zt.lib;

import zt.lib.internal.Weights;

public final class Tally {
    private int total;

    public void add(int k) {
        total += Weights.weigh(k);
    }

    public int total() {
        return total;
    }
}
