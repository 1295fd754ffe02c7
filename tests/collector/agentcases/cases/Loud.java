package cases;

/** Its message runs traced code that throws: the runtime must neither trace nor recurse there. */
final class Loud extends RuntimeException {
    private static final long serialVersionUID = 1L;

    @Override
    public String getMessage() {
        return "loud: " + Helper.describe();
    }
}
