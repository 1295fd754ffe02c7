package app;

// Two overloads, one calling the other, and a throw after instructions whose encodings the
// probes' offsets must be walked over (switches with padding, a wide iinc, ldc2_w).
public class Overloads {
    static int parse(String text) {
        return parse(text, 10);
    }

    static int parse(String text, int radix) {
        return Integer.parseInt(text, radix);
    }

    static long fail(int kind) {
        int x = kind;
        switch (x) {
            case 1: x += 3; break;
            case 2: x += 5; break;
            case 3: x += 7; break;
            default: break;
        }
        switch (x) {
            case 10: x -= 1; break;
            case 1000: x -= 2; break;
            default: break;
        }
        x += 1000;
        long big = 123456789012L + x;
        if (big > 0) throw new IllegalStateException("kind " + kind);
        return big;
    }

    public static void main(String[] args) {
        int sum = 0;
        for (int i = 0; i < 3; i++) sum += parse("4" + i);
        System.out.println("sum " + sum);
        try {
            fail(2);
        } catch (IllegalStateException e) {
            System.out.println("caught " + e.getMessage());
        }
    }
}
