package java.zev.io;

public final class _SocketChannel {
    private _SocketChannel() {}

    public static native int open0(String host, int port);
    public static native int flush0(int handle);
    public static native int close0(int handle);
    public static native int in_avail0(int handle);
    public static native int write0(int handle, byte[] buffer, int offset, int length);
    public static native int read0(int handle, byte[] buffer, int offset, int length);
}
