package shapes;

import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * A collector that stops reading the trace channel: it stands between a VM and the real
 * collector, passes agent connections through, and passes a trace channel's header on but
 * nothing more until the resume file exists (never, without one).
 * Usage: StallingPeer COLLECTOR_PORT PORT_FILE [RESUME_FILE]
 */
public final class StallingPeer {
    private StallingPeer() {}

    private static final int TRACE_MAGIC = 0x5A455654;

    public static void main(String[] args) throws IOException {
        int collector = Integer.parseInt(args[0]);
        Path resume = args.length > 2 ? Paths.get(args[2]) : null;
        ServerSocket server = new ServerSocket(0, 16, InetAddress.getLoopbackAddress());
        Path portFile = Paths.get(args[1]);
        Path tmp = Paths.get(args[1] + ".tmp");
        Files.write(tmp, (server.getLocalPort() + "\n").getBytes(StandardCharsets.US_ASCII));
        Files.move(tmp, portFile);
        while (true) {
            Socket client = server.accept();
            Thread t = new Thread(() -> serve(client, collector, resume));
            t.setDaemon(true);
            t.start();
        }
    }

    private static void serve(Socket client, int collector, Path resume) {
        try (Socket c = client; Socket up = new Socket(InetAddress.getLoopbackAddress(), collector)) {
            DataInputStream in = new DataInputStream(c.getInputStream());
            int magic = in.readInt();
            OutputStream toCollector = up.getOutputStream();
            new java.io.DataOutputStream(toCollector).writeInt(magic);
            Thread back = new Thread(() -> pump(up, c, null));
            back.setDaemon(true);
            back.start();
            if (magic == TRACE_MAGIC) {
                byte[] head = new byte[10];
                in.readFully(head);
                toCollector.write(head);
                int nameLength = ((head[8] & 0xFF) << 8) | (head[9] & 0xFF);
                byte[] name = new byte[nameLength];
                in.readFully(name);
                toCollector.write(name);
                toCollector.flush();
                while (resume == null || !Files.exists(resume)) sleep();
            }
            pump(c, up, in);
        } catch (IOException e) {
            // The VM went: so does its connection.
        }
    }

    private static void pump(Socket from, Socket to, InputStream already) {
        try {
            InputStream in = already != null ? already : from.getInputStream();
            OutputStream out = to.getOutputStream();
            byte[] b = new byte[1 << 16];
            int n;
            while ((n = in.read(b)) > 0) {
                out.write(b, 0, n);
                out.flush();
            }
            to.shutdownOutput();
        } catch (IOException e) {
            // Either side closed.
        }
    }

    private static void sleep() {
        try {
            Thread.sleep(20);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
