package levels;

/** What the value and state probes see: every kind of argument, result, field and array write. */
public class Account {
    static int opened;
    static double rate;
    final String owner;
    long balance;
    char grade = 'c';
    Account next;

    public Account(String owner) {
        this.owner = owner;
        opened++;
    }

    public static long mix(int i, long l, double d, char c, boolean z, byte b, short s, float f, Object o) {
        return i + l + (long) d + c + (z ? 1 : 0) + b + s + (long) f + (o == null ? 0 : 1);
    }

    public double half(double d) {
        return d / 2;
    }

    public boolean positive(int x) {
        return x > 0;
    }

    public char grade() {
        return grade;
    }

    public void deposit(long amount) {
        balance += amount;
        rate = 0.5;
    }

    public int ratio(int a, int b) {
        return a / b;
    }

    public void fail(String why) {
        throw new IllegalStateException(why);
    }

    public int passOn(String why) {
        fail(why);
        return 1;
    }

    /** The caller's own exception, passed on through a frame that does not throw it itself. */
    public void relay(RuntimeException e) {
        raise(e);
    }

    public void raise(RuntimeException e) {
        throw e;
    }

    /** Its own handlers around its own throws, a long and a double live across them. */
    public static String recover(RuntimeException e, long l) {
        double d = l / 2.0;
        try {
            try {
                throw e;
            } catch (RuntimeException inner) {
                throw new IllegalArgumentException(inner == e ? "same" : "other", inner);
            }
        } catch (Throwable outer) {
            return outer.getMessage() + " " + (outer.getCause() == e) + " " + (long) (d + l);
        }
    }

    public Account link(String other) {
        next = new Account(other);
        return next;
    }

    /** Writes of this$0 happen before super(): the inner object is not initialised yet. */
    public class Entry {
        final long amount;

        Entry(long amount) {
            this.amount = amount;
        }

        long total() {
            return balance + amount;
        }
    }

    public Entry entry(long amount) {
        return new Entry(amount);
    }

    /** Writes that fail wrote nothing: out of bounds, a value of the wrong class, a null target. */
    public static String badStores() {
        int[] i = new int[1];
        Object[] o = new String[1];
        Account none = null;
        int failed = 0;
        try {
            i[1] = 5;
        } catch (ArrayIndexOutOfBoundsException e) {
            failed++;
        }
        try {
            o[0] = 6L;
        } catch (ArrayStoreException e) {
            failed++;
        }
        try {
            none.balance = 8;
        } catch (NullPointerException e) {
            failed++;
        }
        i[0] = 9;
        return "failed " + failed;
    }

    public static Object arrays() {
        int[] i = new int[1];
        i[0] = 7;
        long[] l = new long[1];
        l[0] = 1L << 40;
        float[] f = new float[1];
        f[0] = 1.5f;
        double[] d = new double[1];
        d[0] = 2.5;
        boolean[] z = new boolean[1];
        z[0] = true;
        byte[] b = new byte[1];
        b[0] = -3;
        char[] c = new char[1];
        c[0] = 'q';
        short[] s = new short[1];
        s[0] = 300;
        String[] a = new String[1];
        a[0] = "x";
        int[][] m = new int[2][3];
        m[1][2] = 9;
        return new Object[] {i, l, f, d, z, b, c, s, a, m};
    }
}
