package zev.collector;

import java.io.EOFException;
import java.io.IOException;
import java.io.PrintStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.SocketException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.text.SimpleDateFormat;
import java.util.ArrayList;
import java.util.Date;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;

/**
 * The server: one thread per connection, told apart by the first four bytes (an agent, the
 * runtime's trace channel, or the finish request of the launcher). Several VMs at once.
 */
final class Collector {
    /** Sent by the launcher once its VM has ended: exit when every session is reported. */
    static final int FINISH_MAGIC = 0x5A455651;  // "ZEVQ"

    final Options options;
    final StructureDb db;
    final Instrumenter instrumenter;
    private final ServerSocket server;
    private final ScheduledExecutorService timer;
    private final Map<Integer, Session> byHost = new HashMap<>();
    private final List<Session> unreported = new ArrayList<>();
    private int nextHost = 1;
    private int sessions;
    private int active;
    private boolean finishing;
    private boolean closed;
    private final PrintStream out = System.out;

    Collector(Options options) throws IOException {
        this.options = options;
        this.db = StructureDb.open(options.db);
        this.instrumenter = new Instrumenter(db, options.record, Instrumenter.PROBE);
        Files.createDirectories(options.out);
        server = new ServerSocket();
        server.bind(new InetSocketAddress(InetAddress.getByName(options.host), options.port), 64);
        timer = Executors.newSingleThreadScheduledExecutor(r -> {
            Thread t = new Thread(r, "zev-collector-timer");
            t.setDaemon(true);
            return t;
        });
    }

    int port() {
        return server.getLocalPort();
    }

    void serve() throws IOException {
        int port = server.getLocalPort();
        if (options.portFile != null) {
            Path tmp = options.portFile.resolveSibling(options.portFile.getFileName() + ".tmp");
            Files.writeString(tmp, port + "\n", StandardCharsets.UTF_8);
            Files.move(tmp, options.portFile, java.nio.file.StandardCopyOption.ATOMIC_MOVE);
        }
        log(1, "listening on " + options.host + ":" + port + ", structure database " + db.dir() + " (id "
                + db.id() + ", " + db.size() + " methods)");
        while (true) {
            Socket socket;
            try {
                socket = server.accept();
            } catch (SocketException e) {
                synchronized (this) {
                    if (closed) return;
                }
                throw e;
            }
            synchronized (this) {
                active++;
            }
            Thread t = new Thread(() -> handle(socket), "zev-connection");
            t.setDaemon(true);
            t.start();
        }
    }

    private void handle(Socket socket) {
        String peer = String.valueOf(socket.getRemoteSocketAddress());
        try (Socket s = socket) {
            s.setTcpNoDelay(true);
            Wire.CountingInput in = new Wire.CountingInput(AgentConnection.buffered(s));
            int magic;
            try {
                magic = Wire.readInt(in);
            } catch (EOFException e) {
                error("connection from " + peer + " ended after " + in.count + " bytes, before its first 4");
                return;
            }
            if (magic == AgentConnection.MAGIC) {
                new AgentConnection(this, s, in).run();
            } else if (magic == TraceConnection.MAGIC) {
                new TraceConnection(this, in, peer).run();
            } else if (magic == FINISH_MAGIC) {
                synchronized (this) {
                    finishing = true;
                }
                log(1, "finish requested");
            } else {
                error(String.format("connection from %s: unknown first bytes 0x%08x (neither an agent nor a"
                        + " trace channel); closed", peer, magic));
            }
        } catch (IOException e) {
            error("connection from " + peer + ": " + e.getMessage());
        } catch (RuntimeException | Error e) {
            error("connection from " + peer + ": internal error: " + e);
        } finally {
            synchronized (this) {
                active--;
            }
            checkFinish();
        }
    }

    synchronized Session newSession(String clientName) {
        int mask = options.hostBits == 0 ? 0 : (int) ((1L << options.hostBits) - 1);
        int host = options.hostBits == 0 ? 0 : nextHost++ & mask;
        Session s = new Session(host, clientName);
        s.agentConnected = true;
        byHost.put(host, s);
        unreported.add(s);
        sessions++;
        return s;
    }

    synchronized Session attachTrace(int hostId, String clientName) throws IOException {
        Session s = byHost.get(hostId);
        if (s == null || s.traceAttached || s.reported || !s.clientName.equals(clientName)) {
            s = new Session(hostId, clientName);
            s.agentDone = true;
            unreported.add(s);
            sessions++;
        }
        s.traceAttached = true;
        String stamp = new SimpleDateFormat("yyyyMMdd-HHmmss").format(new Date(s.started));
        String base = clientName.replaceAll("[^A-Za-z0-9._-]", "_");
        if (base.isEmpty()) base = "trace";
        Path file;
        int n = 0;
        do {
            file = options.out.resolve(base + "-" + stamp + "-h" + hostId + (n == 0 ? "" : "-" + n) + ".trace");
            n++;
        } while (Files.exists(file));
        try {
            Files.createFile(file);
        } catch (IOException e) {
            s.traceAttached = false;
            s.graceOver = true;
            if (!s.agentConnected) unreported.remove(s);
            throw e;
        }
        s.traceFile = file;
        return s;
    }

    void agentDone(Session s) {
        synchronized (s) {
            s.agentDone = true;
        }
        timer.schedule(() -> {
            synchronized (s) {
                s.graceOver = true;
            }
            maybeReport(s);
        }, options.traceWaitMs, TimeUnit.MILLISECONDS);
        maybeReport(s);
    }

    void traceDone(Session s) {
        synchronized (s) {
            s.traceDone = true;
        }
        maybeReport(s);
    }

    private void maybeReport(Session s) {
        synchronized (this) {
            if (s.reported || !s.complete()) return;
            s.reported = true;
            byHost.remove(s.hostId, s);
        }
        try {
            report(s);
        } finally {
            synchronized (this) {
                unreported.remove(s);
            }
            checkFinish();
        }
    }

    private void report(Session s) {
        synchronized (s) {
            s.tree.finish();
        }
        Report r = new Report(db, s, options.top, options.workingSet);
        String text = r.summary();
        Path html = null;
        if (s.traceFile != null) {
            String name = s.traceFile.getFileName().toString();
            html = s.traceFile.resolveSibling(name.substring(0, name.length() - ".trace".length()) + ".html");
            try {
                r.writeHtml(html, text);
            } catch (IOException e) {
                error("cannot write " + html + ": " + e.getMessage());
                html = null;
            }
        }
        StringBuilder sb = new StringBuilder(text);
        if (s.traceFile != null) sb.append("trace: ").append(s.traceFile.toAbsolutePath()).append('\n');
        if (html != null) sb.append("html:  ").append(html.toAbsolutePath()).append('\n');
        String all = sb.toString();
        synchronized (out) {
            out.print(all);
            out.flush();
        }
        if (options.reportFile != null) {
            try {
                Files.writeString(options.reportFile, all, StandardCharsets.UTF_8, StandardOpenOption.CREATE,
                        StandardOpenOption.APPEND);
            } catch (IOException e) {
                error("cannot write " + options.reportFile + ": " + e.getMessage());
            }
        }
    }

    private void checkFinish() {
        synchronized (this) {
            if (!finishing || closed || active > 0 || !unreported.isEmpty()) return;
            closed = true;
            if (sessions == 0) error("no agent connected");
        }
        try {
            server.close();
        } catch (IOException e) {
            error("closing the server socket: " + e.getMessage());
        }
    }

    void log(int level, String message) {
        if (options.verbose < level) return;
        synchronized (out) {
            out.println("zev-collector: " + message);
            out.flush();
        }
    }

    void error(String message) {
        synchronized (System.err) {
            System.err.println("zev-collector: " + message);
            System.err.flush();
        }
    }
}
