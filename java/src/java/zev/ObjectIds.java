package java.zev;

/**
 * The id a recorded object travels under: the agent's tag where the VM offers one, the runtime's
 * own id (bit 62 set, so that the two never meet) where it does not. 0 is null.
 */
final class ObjectIds {
    private ObjectIds() {}

    static final long OWN = 1L << 62;

    private static final int UNKNOWN = 0;
    private static final int AGENT = 1;
    private static final int RUNTIME = 2;
    // Settled by the first answer: an agent that gives 0 for an object gives 0 for all (the 1.4
    // binding), and asking it each time would only cost the call.
    private static volatile int source = UNKNOWN;

    static long of(Object object) {
        if (object == null) return 0;
        if (source != RUNTIME) {
            long id;
            try {
                id = ObjectIdentity.get15(object);
            } catch (UnsatisfiedLinkError noAgent) {
                id = 0;
            }
            if (id != 0) {
                if (source == UNKNOWN) source = AGENT;
                return id;
            }
            // A tag the agent failed to give this once (it says so): this object alone goes
            // under an id of ours.
            if (source == UNKNOWN) source = RUNTIME;
        }
        return OwnIds.of(object);
    }
}
