package shapes;

/** The first class of the program that jdk.shapes.LateStart loads, from an exit hook. */
public final class Late {
    private Late() {}

    public static int twice(int x) {
        return 2 * x;
    }
}
