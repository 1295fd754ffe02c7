package cases;

final class Waiter {
    private Waiter() {}

    static void waitFor(Thread t) throws InterruptedException {
        t.start();
        t.join();
    }
}
