package shapes;

/** Left untraced by exception-probes.sh: it throws a program's own exception into traced code. */
public final class ThrownElsewhere {
    private ThrownElsewhere() {}

    /** A program's own exception: the probes do not read its stack trace. */
    public static final class Failure extends RuntimeException {
        private static final long serialVersionUID = 1L;

        Failure(String message) {
            super(message);
        }
    }

    static void fail() {
        throw new Failure("elsewhere");
    }
}
