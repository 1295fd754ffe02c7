package v;

import java.util.ArrayList;
import java.util.List;
import java.util.function.Function;
import java.util.function.IntBinaryOperator;
import java.util.function.Supplier;

/** What a Java 8 class file holds: enums, default methods, lambdas, string switch, resources, locks. */
final class Java8 {
    private int secret = 4;
    private static int total;

    private Java8() {
        C.hit("v.Java8.<init>()");
    }

    enum Op {
        ADD {
            @Override
            int apply(int a, int b) {
                C.hit("v.Java8$Op$1.apply(int, int)");
                return a + b;
            }
        },
        MUL {
            @Override
            int apply(int a, int b) {
                C.hit("v.Java8$Op$2.apply(int, int)");
                return a * b;
            }
        };

        abstract int apply(int a, int b);
    }

    interface Greeter {
        String name();

        default String greet() {
            C.hit("v.Java8$Greeter.greet()");
            return "hello " + name();
        }

        static Greeter of(String n) {
            C.hit("v.Java8$Greeter.of(java.lang.String)");
            return () -> n;
        }
    }

    static class Base {
        final int value;

        Base(int value) {
            super();
            C.hit("v.Java8$Base.<init>(int)");
            this.value = value;
        }
    }

    /** Constructors that compute the arguments of this(...) and super(...). */
    static final class Derived extends Base {
        Derived(String digits) {
            this(parse(digits), digits.length());
            C.hit("v.Java8$Derived.<init>(java.lang.String)");
        }

        Derived(int a, int b) {
            super(a * 10 + b);
            C.hit("v.Java8$Derived.<init>(int, int)");
        }

        static int parse(String s) {
            C.hit("v.Java8$Derived.parse(java.lang.String)");
            return Integer.parseInt(s);
        }
    }

    static final class Resource implements AutoCloseable {
        private final String name;
        private final boolean failOnClose;

        Resource(String name, boolean failOnClose) {
            C.hit("v.Java8$Resource.<init>(java.lang.String, boolean)");
            this.name = name;
            this.failOnClose = failOnClose;
        }

        @Override
        public void close() {
            C.hit("v.Java8$Resource.close()");
            if (failOnClose) throw new IllegalStateException("close " + name);
        }
    }

    /** An inner class that reads its outer instance's private field. */
    final class Peek {
        Peek() {
            C.hit("v.Java8$Peek.<init>(v.Java8)");
        }

        int look() {
            C.hit("v.Java8$Peek.look()");
            return secret;
        }
    }

    static synchronized void add(int n) {
        C.hit("v.Java8.add(int)");
        total += n;
    }

    static int fib(int n) {
        C.hit("v.Java8.fib(int)");
        return n < 2 ? n : fib(n - 1) + fib(n - 2);
    }

    static int word(String s) {
        C.hit("v.Java8.word(java.lang.String)");
        switch (s) {
            case "one": return 1;
            case "two": return 2;
            case "three": return 3;
            default: return -1;
        }
    }

    static int opCode(Op op) {
        C.hit("v.Java8.opCode(v.Java8$Op)");
        switch (op) {
            case ADD: return 1;
            case MUL: return 2;
            default: return 0;
        }
    }

    static int twice(int x) {
        C.hit("v.Java8.twice(int)");
        return 2 * x;
    }

    static void fail(String why) {
        C.hit("v.Java8.fail(java.lang.String)");
        throw new IllegalArgumentException(why);
    }

    static void run() throws Exception {
        C.hit("v.Java8.run()");
        StringBuilder out = new StringBuilder();
        for (Op op : Op.values()) out.append(op).append('=').append(op.apply(6, 7)).append(' ');
        out.append(opCode(Op.MUL)).append(' ');
        Greeter g = Greeter.of("world");
        out.append(g.greet()).append(' ');
        Function<Integer, Integer> doubler = Java8::twice;
        IntBinaryOperator plus = (a, b) -> a + b;
        Supplier<List<String>> lists = ArrayList::new;
        List<String> names = lists.get();
        names.add("b");
        names.add("a");
        names.sort(String::compareTo);
        out.append(doubler.apply(21)).append(' ').append(plus.applyAsInt(2, 3)).append(' ').append(names).append(' ');
        for (String w : new String[] {"one", "two", "three", "four"}) out.append(word(w));
        out.append(' ').append(new Derived("42").value).append(' ');
        try (Resource a = new Resource("a", false); Resource b = new Resource("b", false)) {
            out.append("body ").append(a.name).append(b.name).append(' ');
        }
        try (Resource c = new Resource("c", true)) {
            fail("in body " + c.name);
        } catch (IllegalArgumentException e) {
            out.append(e.getMessage()).append(" suppressed ").append(e.getSuppressed()[0].getMessage()).append(' ');
        }
        Object lock = new Object();
        for (int i = 1; i <= 10; i++) {
            synchronized (lock) {
                add(i);
            }
        }
        Java8 outer = new Java8();
        out.append(total).append(' ').append(outer.new Peek().look()).append(' ').append(fib(10));
        System.out.println("java8: " + out);
    }
}
