package shapes;

/** A small, fixed program for the compiler to chew on under the agent. */
public interface Shape extends Comparable<Shape> {
    double area();

    String name();

    @Override
    default int compareTo(Shape other) {
        return Double.compare(area(), other.area());
    }
}
