package sample;

/** Shapes of code the probes must not break: constructors, handlers, monitors, wide values. */
public class Tricky extends Base implements Shape {
    static final int[] TABLE;

    static {
        TABLE = new int[5];
        for (int i = 0; i < TABLE.length; i++) TABLE[i] = i * i;
    }

    private long acc;

    public Tricky(int v) {
        super(v < 0 ? -v : v);
    }

    public Tricky(String s) {
        this(Integer.parseInt(s));
        acc = 1;
    }

    public synchronized long add(long a, double b, int... rest) {
        long sum = a + (long) b;
        for (int r : rest) sum += r;
        acc += sum;
        return acc;
    }

    public int sw(int k) {
        switch (k) {
            case 0:
                return 1;
            case 5:
                return 2;
            default:
                try {
                    return 10 / (k - 7);
                } catch (ArithmeticException e) {
                    return -1;
                } finally {
                    acc++;
                }
        }
    }

    public static int throwsThrough(int n) {
        if (n == 0) throw new IllegalStateException("zero");
        return throwsThrough(n - 1) + 1;
    }

    public int monitor() {
        synchronized (this) {
            return (int) acc;
        }
    }

    public String loops() {
        StringBuilder sb = new StringBuilder();
        outer:
        for (int i = 0; i < 4; i++) {
            for (int j = 0; j < 4; j++) {
                if (i * j == 6) break outer;
                if (j > i) continue outer;
                sb.append(i).append(j).append(' ');
            }
        }
        return sb.toString();
    }
}
