package shapes;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

public class Polygon implements Shape {
    public static final class Point {
        final double x;
        final double y;

        public Point(double x, double y) {
            this.x = x;
            this.y = y;
        }
    }

    private final List<Point> points = new ArrayList<>();

    public Polygon(Point... corners) {
        Collections.addAll(points, corners);
    }

    /** The shoelace formula. */
    @Override
    public double area() {
        double sum = 0;
        for (int i = 0; i < points.size(); i++) {
            Point a = points.get(i);
            Point b = points.get((i + 1) % points.size());
            sum += a.x * b.y - b.x * a.y;
        }
        return Math.abs(sum) / 2;
    }

    @Override
    public String name() {
        return points.size() + "-gon";
    }
}
