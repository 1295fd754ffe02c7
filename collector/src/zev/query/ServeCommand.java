package zev.query;

import java.net.InetAddress;
import java.net.UnknownHostException;
import java.nio.file.Path;
import java.sql.Connection;
import java.util.concurrent.CountDownLatch;

/**
 * zev serve TRACE [--port N] [--host ADDR]: the page over a trace, served on this machine until
 * Ctrl-C. The page asks a small JSON API for what it shows, so a trace of any size opens at once.
 */
public final class ServeCommand implements Main.Command {
    static final String USAGE = "usage: zev serve TRACE [--port N] [--host ADDR]";

    @Override
    public int run(String[] args) throws Exception {
        String trace = null;
        int port = 0;
        String host = "127.0.0.1";
        for (int i = 0; i < args.length; i++) {
            String a = args[i];
            if (a.equals("--port") || a.equals("--host")) {
                if (i + 1 >= args.length) throw new Main.Failure(a + " needs a value; " + USAGE, 2);
                String v = args[++i];
                if (a.equals("--port")) port = port(v);
                else host = v;
            } else if (a.startsWith("-")) {
                throw new Main.Failure("unknown option '" + a + "'; " + USAGE, 2);
            } else if (trace == null) {
                trace = a;
            } else {
                throw new Main.Failure("one trace only; " + USAGE, 2);
            }
        }
        if (trace == null) throw new Main.Failure("no trace given; " + USAGE, 2);
        InetAddress address;
        try {
            address = InetAddress.getByName(host);
        } catch (UnknownHostException e) {
            throw new Main.Failure("--host: no such address '" + host + "'", 2);
        }
        Path db = TraceDb.resolve(trace);
        Connection connection = TraceDb.open(db.toString());
        PageServer server = PageServer.start(new TraceView(connection, db.getFileName().toString()), address, port);
        CountDownLatch stopped = new CountDownLatch(1);
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            server.stop();
            stopped.countDown();
        }, "zev-serve-stop"));
        System.err.println("serving " + db + " at " + server.url());
        String listening = server.listening();
        if (listening != null) System.err.println(listening);
        server.warmUp();
        stopped.await();
        return 0;
    }

    static int port(String v) throws Main.Failure {
        if (v.matches("[0-9]{1,5}")) {
            int p = Integer.parseInt(v);
            if (p <= 65535) return p;
        }
        throw new Main.Failure("--port takes a number from 0 (any free port) to 65535, not '" + v + "'", 2);
    }
}
