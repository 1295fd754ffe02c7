package zev.collector;

/** Entry point of the reference collector. */
public final class Main {
    private Main() {}

    public static void main(String[] args) {
        Options options;
        try {
            options = Options.parse(args);
        } catch (IllegalArgumentException e) {
            System.err.println("zev-collector: " + e.getMessage());
            System.exit(2);
            return;
        }
        try {
            new Collector(options).serve();
        } catch (Exception e) {
            System.err.println("zev-collector: " + (e.getMessage() != null ? e.getMessage() : e.toString()));
            System.exit(1);
        }
        System.exit(0);
    }
}
