package java.zev.io;

/**
 * The runtime's connection to the collector: one agent socket channel, written in whole frames.
 * Callers serialise on the channel object; a failed channel drops everything after the failure.
 */
public final class TraceChannel {
    private final int handle;
    private final String where;
    private boolean failed;

    private TraceChannel(int handle, String where) {
        this.handle = handle;
        this.where = where;
    }

    /** Opens the channel, or returns null after printing why. */
    public static TraceChannel open(String host, String port) {
        int portNumber;
        try {
            portNumber = Integer.parseInt(port.trim());
        } catch (NumberFormatException e) {
            _IO.err("[ZEV] runtime: collector port is not a number: " + port + "; nothing is traced");
            return null;
        }
        int handle = _SocketChannel.open0(host, portNumber);
        if (handle < 0) {
            _IO.err("[ZEV] runtime: cannot open the trace channel to " + host + ":" + port
                    + "; nothing is traced");
            return null;
        }
        return new TraceChannel(handle, host + ":" + port);
    }

    public boolean failed() {
        return failed;
    }

    /** Writes bytes [0, length) of buffer; returns false once the channel has failed. */
    public boolean write(byte[] buffer, int length) {
        if (failed) return false;
        if (length > 0 && _SocketChannel.write0(handle, buffer, 0, length) != length) fail();
        return !failed;
    }

    public boolean flush() {
        if (failed) return false;
        if (_SocketChannel.flush0(handle) != 0) fail();
        return !failed;
    }

    private void fail() {
        failed = true;
        _IO.err("[ZEV] runtime: the trace channel to " + where + " failed; later events are lost");
    }
}
