package java.zev.io;

public final class _IO {
    private _IO() {}

    public static native void out(String text);
    public static native void err(String text);
}
