package demo;

/**
 * The demo's sample: recursion, two threads and an exception thrown and caught. Its calls are
 * known exactly, so a trace of it can be checked: Fib.fib 1973 times for 15, Tally.add 1000
 * times on each of two threads, Parser.digit three times (the third one throws).
 */
public final class Main {
    private Main() {}

    public static void main(String[] args) throws InterruptedException {
        System.out.println("fib(15) = " + Fib.fib(15));

        Tally tally = new Tally();
        Thread first = new Thread(new Worker(tally, 1000), "worker-1");
        Thread second = new Thread(new Worker(tally, 1000), "worker-2");
        first.start();
        second.start();
        first.join();
        second.join();
        System.out.println("tally = " + tally.total());

        Stage stage = new Doubler();
        int x = 1;
        for (int i = 0; i < 10; i++) x = stage.apply(x);
        System.out.println("doubled ten times: " + x);

        System.out.println("parse(\"42\") = " + Parser.parse("42"));
        try {
            Parser.parse("forty-two");
        } catch (IllegalArgumentException e) {
            System.out.println("parse(\"forty-two\") failed: " + e.getMessage());
        }
    }
}
