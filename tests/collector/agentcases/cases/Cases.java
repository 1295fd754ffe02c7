package cases;

/**
 * Hard cases for the runtime under the real agent. Known counts: Helper.describe 2 (the call from
 * Loud.getMessage, made by the runtime while it records the exception, is not traced),
 * Work.unit 10000 (50 threads), Deep.down 5001. A daemon thread is still spinning at exit, and the
 * VM ends through System.exit(3) called on another thread while main waits inside traced code.
 */
public final class Cases {
    private Cases() {}

    public static void main(String[] args) throws Exception {
        Helper.describe();
        Helper.describe();
        try {
            throw new Loud();
        } catch (Loud expected) {
            System.out.println("caught Loud");
        }

        Thread[] workers = new Thread[50];
        for (int i = 0; i < workers.length; i++) {
            workers[i] = new Thread(new Work(200), "work-" + i);
            workers[i].start();
        }
        for (Thread w : workers) w.join();

        System.out.println("deep " + Deep.down(5000));

        Thread spinner = new Thread(new Spinner(), "spinner");
        spinner.setDaemon(true);
        spinner.start();
        Spinner.started.await();

        Thread exiter = new Thread(() -> {
            System.out.println("exiting with 3");
            System.exit(3);
        }, "exiter");
        Waiter.waitFor(exiter);
    }
}
