package hello;

/**
 * Greets and ends: a run in which the runtime does nothing but start capture and end it. With
 * "halt" it ends by Runtime.halt, past the exit hooks.
 */
public final class Main {
    private Main() {}

    public static void main(String[] args) {
        System.out.println("Hello, World!");
        if (args.length > 0 && args[0].equals("halt")) Runtime.getRuntime().halt(0);
    }
}
