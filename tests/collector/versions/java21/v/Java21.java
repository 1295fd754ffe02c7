package v;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.atomic.AtomicInteger;

/** Release 21: switch on patterns with record patterns and guards, and virtual threads. */
final class Java21 {
    private Java21() {}

    sealed interface Shape permits Circle, Square, Rect {}

    record Circle(double r) implements Shape {}

    record Square(double side) implements Shape {}

    record Rect(double w, double h) implements Shape {}

    static String describe(Object o) {
        C.hit("v.Java21.describe(java.lang.Object)");
        return switch (o) {
            case null -> "null";
            case Circle(double r) when r > 10 -> "big circle";
            case Circle c -> "circle " + c.r();
            case Square(var s) -> "square " + s;
            case Rect(double w, double h) -> "rect " + (w * h);
            case String s when s.isEmpty() -> "empty string";
            case String s -> "string " + s.length();
            case Integer i -> "int " + i;
            default -> "other";
        };
    }

    static double area(Shape s) {
        C.hit("v.Java21.area(v.Java21$Shape)");
        return switch (s) {
            case Circle c -> Math.PI * c.r() * c.r();
            case Square q -> q.side() * q.side();
            case Rect r -> r.w() * r.h();
        };
    }

    static int work(int n) {
        C.hit("v.Java21.work(int)");
        return n * n;
    }

    static void run() throws Exception {
        C.hit("v.Java21.run()");
        StringBuilder sb = new StringBuilder();
        Object[] things = {null, new Circle(11), new Circle(1), new Square(2), new Rect(2, 3), "", "abc", 5, 2.5};
        for (Object o : things) sb.append(describe(o)).append("; ");
        sb.append(Math.round(area(new Rect(2, 5)))).append(' ');
        AtomicInteger sum = new AtomicInteger();
        List<Thread> threads = new ArrayList<>();
        for (int i = 1; i <= 8; i++) {
            int n = i;
            threads.add(Thread.ofVirtual().name("v-" + i).start(() -> sum.addAndGet(work(n))));
        }
        for (Thread t : threads) t.join();
        int fromPool = 0;
        try (ExecutorService pool = Executors.newVirtualThreadPerTaskExecutor()) {
            List<Future<Integer>> futures = new ArrayList<>();
            for (int i = 1; i <= 8; i++) {
                int n = i;
                futures.add(pool.submit(() -> work(n)));
            }
            for (Future<Integer> f : futures) fromPool += f.get();
        }
        System.out.println("java21: " + sb + sum.get() + " " + fromPool);
    }
}
