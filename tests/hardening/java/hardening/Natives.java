package hardening;

import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.zev.io._SocketChannel;

/**
 * The socket natives called from Java with arguments outside their contract: every call must
 * fail through its result, and the channel used must stay healthy. Prints "natives failures=N".
 */
public final class Natives {
    private Natives() {}

    private static int failures;

    private static void expect(String what, int expected, int actual) {
        if (expected != actual) {
            failures++;
            System.out.println("MISMATCH " + what + ": expected " + expected + ", got " + actual);
        }
    }

    public static void main(String[] args) throws Exception {
        try (ServerSocket server = new ServerSocket(0, 50, InetAddress.getLoopbackAddress())) {
            final int port = server.getLocalPort();
            final int h = _SocketChannel.open0("127.0.0.1", port);
            try (Socket peer = server.accept()) {
                byte[] array = "0123456789".getBytes("US-ASCII");
                int[] handles = {-1, Integer.MIN_VALUE, h + 1000, Integer.MAX_VALUE};
                for (int bad : handles) {
                    expect("read0 handle " + bad, -2, _SocketChannel.read0(bad, array, 0, 1));
                    expect("write0 handle " + bad, -1, _SocketChannel.write0(bad, array, 0, 1));
                    expect("flush0 handle " + bad, -1, _SocketChannel.flush0(bad));
                    expect("close0 handle " + bad, -1, _SocketChannel.close0(bad));
                    expect("in_avail0 handle " + bad, -1, _SocketChannel.in_avail0(bad));
                }
                int[][] ranges = {
                    {-1, 1}, {0, -1}, {6, 5}, {11, 0}, {Integer.MAX_VALUE, 2},
                    {Integer.MAX_VALUE, Integer.MAX_VALUE}, {Integer.MIN_VALUE, 1},
                    {1, Integer.MAX_VALUE}, {-5, 10},
                };
                for (int[] r : ranges) {
                    String what = " offset " + r[0] + " length " + r[1];
                    expect("read0" + what, -2, _SocketChannel.read0(h, array, r[0], r[1]));
                    expect("write0" + what, -1, _SocketChannel.write0(h, array, r[0], r[1]));
                }
                expect("read0 null array", -2, _SocketChannel.read0(h, null, 0, 1));
                expect("write0 null array", -1, _SocketChannel.write0(h, null, 0, 1));
                expect("read0 null array, nothing to move", -2, _SocketChannel.read0(h, null, 0, 0));
                expect("write0 null array, nothing to move", -1,
                        _SocketChannel.write0(h, null, 0, 0));
                expect("open0 null host", -1, _SocketChannel.open0(null, port));
                expect("array untouched", 0,
                        new String(array, "US-ASCII").equals("0123456789") ? 0 : 1);

                // The channel is still whole: bytes go both ways.
                expect("write0 after", 2, _SocketChannel.write0(h, array, 8, 2));
                expect("flush0 after", 0, _SocketChannel.flush0(h));
                InputStream in = peer.getInputStream();
                expect("peer byte 1", '8', in.read());
                expect("peer byte 2", '9', in.read());
                OutputStream out = peer.getOutputStream();
                out.write("ab".getBytes("US-ASCII"));
                out.flush();
                expect("read0 after", 2, _SocketChannel.read0(h, array, 0, 2));
                expect("read bytes", 0,
                        new String(array, "US-ASCII").equals("ab23456789") ? 0 : 1);

                // A stale channel: the peer has gone; every later use fails, still no crash.
                peer.close();
                expect("read0 at end of input", -3, _SocketChannel.read0(h, array, 0, 1));
                expect("read0 on a dead channel", -2, _SocketChannel.read0(h, array, 0, 1));
                expect("write0 on a dead channel", -1, _SocketChannel.write0(h, array, 0, 1));
                expect("flush0 on a dead channel", -1, _SocketChannel.flush0(h));
                expect("read0 dead, offset out of range", -2,
                        _SocketChannel.read0(h, array, -1, Integer.MAX_VALUE));
                expect("close0 on a dead channel", 0, _SocketChannel.close0(h));
            }
        }
        System.out.println("natives failures=" + failures);
    }
}
