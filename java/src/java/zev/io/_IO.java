package java.zev.io;

/** Console output through the agent, on the same streams as the agent's own messages. */
public final class _IO {
    private _IO() {}

    public static native void out(String text);

    public static native void err(String text);
}
