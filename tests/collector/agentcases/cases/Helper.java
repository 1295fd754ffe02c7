package cases;

final class Helper {
    private Helper() {}

    static String describe() {
        try {
            throw new IllegalStateException("inner");
        } catch (IllegalStateException e) {
            return "described";
        }
    }
}
