package v;

import java.util.List;

/** Release 11: private interface methods, nestmates without bridges, var, indy string concatenation. */
final class Java11 {
    private int hidden = 11;

    private Java11() {
        C.hit("v.Java11.<init>()");
    }

    interface Shape {
        double area();

        default String describe() {
            C.hit("v.Java11$Shape.describe()");
            return label() + " " + Math.round(area());
        }

        private String label() {
            C.hit("v.Java11$Shape.label()");
            return getClass().getSimpleName().toLowerCase();
        }

        private static double square(double x) {
            C.hit("v.Java11$Shape.square(double)");
            return x * x;
        }

        static Shape circle(double r) {
            C.hit("v.Java11$Shape.circle(double)");
            return new Circle(r);
        }

        final class Circle implements Shape {
            private final double r;

            Circle(double r) {
                C.hit("v.Java11$Shape$Circle.<init>(double)");
                this.r = r;
            }

            @Override
            public double area() {
                C.hit("v.Java11$Shape$Circle.area()");
                return Math.PI * square(r);
            }
        }
    }

    /** A nestmate: reads and calls its host's private members directly. */
    final class Nested {
        Nested() {
            C.hit("v.Java11$Nested.<init>(v.Java11)");
        }

        int peek() {
            C.hit("v.Java11$Nested.peek()");
            return hidden + secretTwice();
        }
    }

    private int secretTwice() {
        C.hit("v.Java11.secretTwice()");
        return 2 * hidden;
    }

    static String concat(String a, int b, char c, long d) {
        C.hit("v.Java11.concat(java.lang.String, int, char, long)");
        return a + b + c + d + "!";
    }

    static void run() {
        C.hit("v.Java11.run()");
        var shapes = List.of(Shape.circle(1), Shape.circle(2));
        var sb = new StringBuilder();
        for (var s : shapes) sb.append(s.describe()).append(' ');
        var host = new Java11();
        sb.append(host.new Nested().peek()).append(' ').append(concat("x", 1, 'y', 2L));
        System.out.println("java11: " + sb);
    }
}
