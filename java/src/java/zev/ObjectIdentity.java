package java.zev;

/** The agent's id for an object (0 where the VM offers none). */
public final class ObjectIdentity {
    private ObjectIdentity() {}

    public static native long get15(Object object);
}
