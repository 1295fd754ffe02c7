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
        Collector collector = null;
        try {
            collector = new Collector(options);
            collector.serve();
        } catch (Exception e) {
            System.err.println("zev-collector: " + (e.getMessage() != null ? e.getMessage() : e.toString()));
            if (collector != null) collector.close();
            System.exit(1);
        }
        collector.close();
        System.exit(0);
    }
}
