package java.zev.io;

/**
 * TCP connections served by the agent. A channel is a small integer handle; every failure shows as a
 * negative result, never as a Java exception.
 */
public final class _SocketChannel {
    private _SocketChannel() {}

    /** A new handle, or -1 when nothing accepts the connection. */
    public static native int open0(String host, int port);

    /** 0, or negative once the channel has failed. */
    public static native int flush0(int handle);

    public static native int close0(int handle);

    /** length, or -1 once the channel has failed. Buffered until flush0 or a full buffer. */
    public static native int write0(int handle, byte[] buffer, int offset, int length);

    /** length, -3 when the peer ended early, -2 on a channel that had failed already. */
    public static native int read0(int handle, byte[] buffer, int offset, int length);

    public static native int in_avail0(int handle);
}
