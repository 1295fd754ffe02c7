package cases;

final class Deep {
    private Deep() {}

    static int down(int n) {
        return n == 0 ? 0 : 1 + down(n - 1);
    }
}
