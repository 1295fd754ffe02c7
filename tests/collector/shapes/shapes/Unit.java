package shapes;

final class Unit {
    private Unit() {}

    static final java.util.concurrent.atomic.AtomicLong sum = new java.util.concurrent.atomic.AtomicLong();
    static int caught;

    static void work(int i) {
        sum.addAndGet(i);
    }

    static void fail(int i) {
        try {
            throw new IllegalStateException(i < 0 ? "never" : "thrown");
        } catch (IllegalStateException e) {
            synchronized (Unit.class) {
                caught++;
            }
        }
    }

    static int down(int depth) {
        return down(depth + 1) + 1;
    }

    static StackOverflowError first;

    static int edge(int depth) {
        try {
            return edge(depth + 1) + 1;
        } catch (StackOverflowError e) {
            if (first == null) first = e;
            throw e;
        }
    }

    static long[] block() {
        return new long[1 << 16];
    }
}
