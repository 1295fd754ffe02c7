package jdk.shapes;

/**
 * A main class in a package the agent takes for the VM's own, as a JDK tool's is: capture starts
 * only with the first class of the program, which here an exit hook loads.
 */
public final class LateStart {
    private LateStart() {}

    public static void main(String[] args) {
        Runtime.getRuntime().addShutdownHook(new Thread(() -> System.out.println("late " + shapes.Late.twice(21))));
    }
}
