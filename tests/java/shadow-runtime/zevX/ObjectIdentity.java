package java.zevX;

public final class ObjectIdentity {
    private ObjectIdentity() {}

    public static native long get15(Object object);
}
