package cases;

final class Work implements Runnable {
    private final int rounds;
    private static volatile int sink;

    Work(int rounds) {
        this.rounds = rounds;
    }

    static void unit(int i) {
        sink += i;
    }

    @Override
    public void run() {
        for (int i = 0; i < rounds; i++) unit(i);
    }
}
