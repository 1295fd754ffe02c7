package v;

import java.util.List;

/** Release 17: records, sealed hierarchies, switch expressions, text blocks, instanceof patterns. */
final class Java17 {
    private Java17() {}

    record Point(int x, int y) {
        Point {
            C.hit("v.Java17$Point.<init>(int, int)");
            if (x < 0) throw new IllegalArgumentException("x < 0");
        }

        Point(int both) {
            this(both, both);
            C.hit("v.Java17$Point.<init>(int)");
        }

        int sum() {
            C.hit("v.Java17$Point.sum()");
            return x + y;
        }
    }

    sealed interface Expr permits Num, Add, Neg {}

    record Num(int value) implements Expr {}

    record Add(Expr left, Expr right) implements Expr {}

    static final class Neg implements Expr {
        final Expr inner;

        Neg(Expr inner) {
            C.hit("v.Java17$Neg.<init>(v.Java17$Expr)");
            this.inner = inner;
        }
    }

    static int eval(Expr e) {
        C.hit("v.Java17.eval(v.Java17$Expr)");
        if (e instanceof Num n) return n.value();
        if (e instanceof Add a) return eval(a.left()) + eval(a.right());
        if (e instanceof Neg n) return -eval(n.inner);
        throw new IllegalStateException();
    }

    static String kind(int day) {
        C.hit("v.Java17.kind(int)");
        return switch (day) {
            case 6, 7 -> "weekend";
            case 1, 2, 3, 4, 5 -> {
                String s = "work";
                yield s + "day";
            }
            default -> "unknown";
        };
    }

    static void run() {
        C.hit("v.Java17.run()");
        Point p = new Point(3, 4);
        Point q = new Point(7);
        C.hit("v.Java17$Point.equals(java.lang.Object)");
        boolean same = p.equals(new Point(3, 4));
        C.hit("v.Java17$Point.hashCode()");
        C.hit("v.Java17$Point.hashCode()");
        boolean sameHash = p.hashCode() == new Point(3, 4).hashCode();
        C.hit("v.Java17$Point.toString()");
        String text = q.toString();
        C.hit("v.Java17$Point.x()");
        int x = p.x();
        try {
            new Point(-1, 0);
        } catch (IllegalArgumentException e) {
            text += " " + e.getMessage();
        }
        Expr e = new Add(new Num(2), new Neg(new Add(new Num(3), new Num(4))));
        StringBuilder kinds = new StringBuilder();
        for (int d : List.of(1, 6, 9)) kinds.append(kind(d)).append(' ');
        String block = """
            text block \
            with %d lines
            """.formatted(2);
        System.out.println("java17: " + same + " " + sameHash + " " + text + " " + x + " " + p.sum() + " "
                + eval(e) + " " + kinds + block.strip());
    }
}
