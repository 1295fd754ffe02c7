package demo;

final class Doubler implements Stage {
    @Override
    public int apply(int x) {
        return 2 * x;
    }
}
