package zt.app;

import zt.lib.Tally;

/** Twelve adds, four of them squared (0, 3, 6, 9): the trace must count exactly these calls. */
public final class Main {
    public static void main(String[] args) {
        Tally tally = new Tally();
        for (int i = 0; i < 12; i++) tally.add(i);
        System.out.println("total " + tally.total() + " in " + Main.class.getModule());
    }
}
