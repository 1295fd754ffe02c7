package shapes;

import java.util.Arrays;
import java.util.List;
import java.util.Optional;
import java.util.function.Function;
import java.util.stream.Collectors;

@Label(value = "report", weight = 2)
public final class Report<T extends Shape> {
    private final List<T> shapes;

    @SafeVarargs
    public Report(T... shapes) {
        this.shapes = Arrays.asList(shapes);
    }

    public Optional<T> largest() {
        return shapes.stream().max(Shape::compareTo);
    }

    public <R> List<R> map(Function<? super T, ? extends R> f) {
        return shapes.stream().map(f).collect(Collectors.toList());
    }

    @Label("summary")
    public String summary() {
        StringBuilder out = new StringBuilder();
        for (T s : shapes) {
            out.append(String.format("%s %.2f%n", s.name(), s.area()));
        }
        Runnable check = () -> {
            if (shapes.isEmpty()) throw new IllegalStateException("empty report");
        };
        check.run();
        return out + Kind.histogram(shapes).toString();
    }

    public static void main(String[] args) {
        Report<Shape> r = new Report<>(new Circle(1),
                new Polygon(new Polygon.Point(0, 0), new Polygon.Point(2, 0),
                        new Polygon.Point(0, 2)));
        System.out.print(r.summary());
        System.out.println(r.largest().map(Shape::name).orElse("none"));
        System.out.println(r.map(s -> s.name().length()));
    }
}
