package java.zev.io;

import java.io.BufferedReader;
import java.io.FileInputStream;
import java.io.InputStreamReader;

/**
 * The runtime's connection to the collector: one agent socket channel, written in whole frames by
 * one thread at a time. A failed channel drops everything after the failure.
 */
public final class TraceChannel {
    private final int handle;
    private final String where;
    private volatile boolean failed;

    private TraceChannel(int handle, String where) {
        this.handle = handle;
        this.where = where;
    }

    /** Opens the channel, or returns null after printing why. */
    public static TraceChannel open(String host, String port) {
        int portNumber = port(port, "/etc/services");
        if (portNumber < 0) {
            _IO.err("[ZEV] runtime: collector port is neither a number nor a tcp service: " + port
                    + "; nothing is traced");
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

    /**
     * The port as the agent takes it: a number from 0 to 65535, or the name (or an alias) of a tcp
     * service in the services file. -1 for anything else.
     */
    static int port(String port, String servicesFile) {
        if (port == null) return -1;
        String p = port.trim();
        if (p.isEmpty()) return -1;
        if (isDigits(p)) {
            if (p.length() > 5) return -1;
            int n = Integer.parseInt(p);
            return n <= 0xFFFF ? n : -1;
        }
        try {
            BufferedReader in = new BufferedReader(
                    new InputStreamReader(new FileInputStream(servicesFile), "ISO-8859-1"));
            try {
                String line;
                // A services file is a few thousand short lines; more is not one.
                for (int count = 0; count < 100000 && (line = in.readLine()) != null; count++) {
                    int hash = line.indexOf('#');
                    if (hash >= 0) line = line.substring(0, hash);
                    String[] words = line.trim().split("[ \t]+");
                    if (words.length < 2) continue;
                    int slash = words[1].indexOf('/');
                    if (slash <= 0 || !words[1].substring(slash + 1).equals("tcp")) continue;
                    String number = words[1].substring(0, slash);
                    if (!isDigits(number) || number.length() > 5) continue;
                    for (int i = 0; i < words.length; i++) {
                        if (i == 1 || !words[i].equals(p)) continue;
                        int n = Integer.parseInt(number);
                        return n <= 0xFFFF ? n : -1;
                    }
                }
            } finally {
                in.close();
            }
        } catch (Exception unreadable) {
            // No services file: only numbers.
        }
        return -1;
    }

    private static boolean isDigits(String s) {
        if (s.isEmpty()) return false;
        for (int i = 0; i < s.length(); i++) {
            if (s.charAt(i) < '0' || s.charAt(i) > '9') return false;
        }
        return true;
    }

    public boolean failed() {
        return failed;
    }

    /** Writes bytes [from, from + length) of buffer; returns false once the channel has failed. */
    public boolean write(byte[] buffer, int from, int length) {
        if (failed) return false;
        if (length > 0 && _SocketChannel.write0(handle, buffer, from, length) != length) fail();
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
