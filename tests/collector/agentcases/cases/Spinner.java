package cases;

import java.util.concurrent.CountDownLatch;

final class Spinner implements Runnable {
    static final CountDownLatch started = new CountDownLatch(1);

    static void spin() {
        Thread.onSpinWait();
    }

    @Override
    public void run() {
        spin();
        started.countDown();
        try {
            while (true) {
                spin();
                Thread.sleep(1);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
