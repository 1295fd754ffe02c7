package hello;

/** Greets and ends: a run in which the runtime does nothing but start capture and end it. */
public final class Main {
    private Main() {}

    public static void main(String[] args) {
        System.out.println("Hello, World!");
    }
}
