package demo;

final class Worker implements Runnable {
    private final Tally tally;
    private final int rounds;

    Worker(Tally tally, int rounds) {
        this.tally = tally;
        this.rounds = rounds;
    }

    @Override
    public void run() {
        for (int i = 0; i < rounds; i++) tally.add(i % 7);
    }
}
