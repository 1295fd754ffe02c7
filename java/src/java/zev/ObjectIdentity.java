package java.zev;

/** The agent's id for an object (0 where the VM offers none). */
public final class ObjectIdentity {
    private ObjectIdentity() {}

    public static native long get15(Object object);

    /** get15, or 0 when no agent serves it (the runtime loaded without the agent). */
    static long of(Object object) {
        try {
            return get15(object);
        } catch (UnsatisfiedLinkError e) {
            return 0;
        }
    }
}
