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
    private TraceStore store;
    private String storeProblem;
    private final List<Session> unreported = new ArrayList<>();
    private int nextHost = 1;
    private int sessions;
    private final java.util.Set<Integer> traceHosts = new java.util.HashSet<>();
    private int spareTraceHost;
    private int active;
    private boolean finishing;
    private boolean closed;
    /** The signal that stopped the collector (SIGTERM, SIGINT), null while it serves. */
    private String stoppedBy;
    /** The sockets of the connections being served: a stop ends their input. */
    private final java.util.Set<Socket> connections = new java.util.HashSet<>();
    private final PrintStream out = System.out;

    Collector(Options options) throws IOException {
        this.options = options;
        this.spareTraceHost = 1 << Math.min(options.hostBits, 30);
        // DuckDB's native library and engine take a few hundred ms to load: they load beside the
        // start rather than while the first VM waits.
        Thread load = new Thread(TraceStore::preload, "zev-collector-duckdb-load");
        load.setDaemon(true);
        load.start();
        this.db = StructureDb.open(options.db);
        this.instrumenter = new Instrumenter(db, options.record, Instrumenter.PROBE,
                options.exceptions == Options.Exceptions.PROBES);
        Files.createDirectories(options.out);
        // One database per run: a file of an earlier run is not written into.
        if (options.trace != null && Files.exists(options.trace)) throw new IOException(options.trace + " exists");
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
                    if (stoppedBy != null) {
                        // What the connections have received goes in before the database is closed.
                        while (!closed) {
                            try {
                                wait();
                            } catch (InterruptedException again) {
                                Thread.currentThread().interrupt();
                                return;
                            }
                        }
                        return;
                    }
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
        synchronized (this) {
            connections.add(socket);
            if (stoppedBy != null) endInput(socket);
        }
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
                // The socket is read into the spool as fast as it comes; the events are decoded from it.
                // Counted before the spool's thread reads on: the messages name the bytes decoded.
                long read = in.count;
                Spool spool = Spool.start(in, s, spoolDir(), this::error);
                try {
                    Wire.CountingInput spooled = new Wire.CountingInput(spool);
                    spooled.count = read;
                    new TraceConnection(this, spooled, peer, spool).run();
                } finally {
                    spool.close();
                }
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
            if (stopped() == null) error("connection from " + peer + ": " + e.getMessage());
        } catch (RuntimeException | Error e) {
            error("connection from " + peer + ": internal error: " + e);
        } finally {
            synchronized (this) {
                active--;
                connections.remove(socket);
            }
            checkFinish();
        }
    }

    /**
     * A signal's stop: no connection is accepted any more, and none is read past what has
     * arrived. What each trace channel has received, its spool included, still goes into the
     * database; the traces not ended are kept as cut (reported without a summary), and serve
     * returns once all is committed.
     */
    void stop(String signal) {
        List<Session> waiting;
        synchronized (this) {
            if (stoppedBy != null || closed) return;
            stoppedBy = signal;
            finishing = true;
            for (Socket s : connections) endInput(s);
            waiting = new ArrayList<>(unreported);
        }
        try {
            server.close();
        } catch (IOException e) {
            error("closing the server socket: " + e.getMessage());
        }
        // A VM whose trace channel has not come is not waited for.
        for (Session s : waiting) {
            synchronized (s) {
                s.graceOver = true;
            }
            maybeReport(s);
        }
        checkFinish();
    }

    /** The signal that stopped the collector, null while it serves. */
    synchronized String stopped() {
        return stoppedBy;
    }

    /** Under this: the peer's bytes still in the socket are read, then the read ends. */
    private void endInput(Socket socket) {
        try {
            if (!socket.isClosed() && !socket.isInputShutdown()) socket.shutdownInput();
        } catch (IOException e) {
            // Closed meanwhile: its reads have ended already.
        }
    }

    synchronized Session newSession(String clientName) {
        int mask = options.hostBits == 0 ? 0 : (int) ((1L << options.hostBits) - 1);
        int host = options.hostBits == 0 ? 0 : nextHost++ & mask;
        Session s = new Session(host, traceHost(host), clientName);
        s.agentConnected = true;
        byHost.put(host, s);
        unreported.add(s);
        sessions++;
        return s;
    }

    /**
     * Host ids wrap once more VMs have come than the host bits can number; a VM given an id an
     * earlier one had is stored under a spare number past them, so the two never share rows.
     */
    private int traceHost(int hostId) {
        int key = hostId;
        while (!traceHosts.add(key)) key = spareTraceHost++;
        return key;
    }

    synchronized Session attachTrace(int hostId, String clientName) throws IOException {
        Session s = byHost.get(hostId);
        if (s == null || s.traceAttached || s.reported || !s.clientName.equals(clientName)) {
            s = new Session(hostId, traceHost(hostId), clientName);
            s.agentDone = true;
            unreported.add(s);
            sessions++;
        }
        s.traceAttached = true;
        return s;
    }

    /** Where a trace channel's backlog goes once it outgrows memory: beside the trace database. */
    Path spoolDir() {
        Path parent = options.trace == null ? null : options.trace.toAbsolutePath().getParent();
        return parent != null ? parent : options.out;
    }

    /** The trace database of this run, made on first use. */
    synchronized TraceStore store() throws IOException {
        if (store != null) return store;
        if (storeProblem != null) throw new IOException(storeProblem);
        try {
            if (options.trace != null) {
                store = TraceStore.create(options.trace, db);
            } else {
                // Another collector may take the same name at the same moment: the next one is tried then.
                String stamp = new SimpleDateFormat("yyyyMMdd-HHmmss").format(new Date());
                for (int n = 0; store == null; n++) {
                    Path file = options.out.resolve("trace-" + stamp + (n == 0 ? "" : "-" + n) + ".duckdb");
                    if (Files.exists(file)) continue;
                    try {
                        store = TraceStore.create(file, db);
                    } catch (IOException e) {
                        if (n >= 100 || !Files.exists(file)) throw e;
                    }
                }
            }
        } catch (IOException e) {
            storeProblem = e.getMessage();
            throw e;
        }
        timer.scheduleWithFixedDelay(store::flushIdle, 200, 200, TimeUnit.MILLISECONDS);
        return store;
    }

    /** Commits and closes the trace database. */
    void close() {
        TraceStore t;
        synchronized (this) {
            t = store;
        }
        if (t == null) return;
        try {
            t.close();
        } catch (java.sql.SQLException e) {
            error("closing the trace database " + t.file + ": " + TraceStore.oneLine(e));
        }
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
        TraceStore t = null;
        try {
            t = store();
            hostRows(t, s);
        } catch (IOException e) {
            t = null;  // said when the database could not be made
        } catch (java.sql.SQLException e) {
            error("trace of " + s.clientName + " (host " + s.hostId + "): cannot write the trace database: "
                    + TraceStore.oneLine(e));
        }
        // Stopped by a signal: the rows are in; the summary is the trace tools' to give.
        if (stopped() != null) return;
        String text = null;
        Path html = null;
        if (t != null) {
            // The summary and the page come from what the database holds, as `zev summary` gives them later.
            try (java.sql.Connection c = t.reader()) {
                Summary.Host h = Summary.load(c, s.traceHost);
                if (h != null) {
                    text = h.text(options.top, options.workingSet);
                    if (s.traceAttached) {
                        html = htmlFile(t.file, s);
                        try {
                            h.writeHtml(html, text);
                        } catch (IOException e) {
                            error("cannot write " + html + ": " + e.getMessage());
                            html = null;
                        }
                    }
                }
            } catch (java.sql.SQLException e) {
                error("trace of " + s.clientName + " (host " + s.hostId + "): cannot read the trace database: "
                        + TraceStore.oneLine(e));
                text = null;
                html = null;
            }
        }
        if (text == null) {
            text = "== zev summary: " + s.clientName + " (host " + s.traceHost + ") ==\n"
                    + "no summary: the trace database could not be written or read (see the error above)\n";
        }
        StringBuilder sb = new StringBuilder(text);
        if (t != null && s.traceAttached) sb.append("trace: ").append(t.file.toAbsolutePath()).append('\n');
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

    /** The page of one VM beside the database: CLIENT-yyyyMMdd-HHmmss-hHOST.html, made unique. */
    private static synchronized Path htmlFile(Path trace, Session s) {
        String stamp = new SimpleDateFormat("yyyyMMdd-HHmmss").format(new Date(s.started));
        String base = s.clientName.replaceAll("[^A-Za-z0-9._-]", "_");
        if (base.isEmpty()) base = "trace";
        Path dir = trace.toAbsolutePath().getParent();
        Path file;
        int n = 0;
        do {
            file = dir.resolve(base + "-" + stamp + "-h" + s.traceHost + (n == 0 ? "" : "-" + n) + ".html");
            n++;
        } while (Files.exists(file));
        return file;
    }

    /** What is known of a host once its session is complete: its run, lost events and call paths. */
    private void hostRows(TraceStore t, Session s) throws java.sql.SQLException {
        try (TraceStore.Writer w = t.writer(s.traceHost, 1, 0)) {
            w.lock.lock();
            try {
                String ending;
                boolean runsRow;
                synchronized (s) {
                    ending = !s.traceEnded ? "cut" : s.endedByHalt ? "halt" : "exit";
                    runsRow = s.runsRow;
                    s.runsRow = true;
                    if (!runsRow) {
                        w.row("runs", s.traceHost, s.clientName, null, null, null, null, options.record.label(),
                                TraceConnection.timestamp(s.started), null, null, null, null, null, null, null);
                    }
                    for (Map.Entry<String, Long> e : s.lost.entrySet()) w.row("lost", s.traceHost, e.getKey(), e.getValue());
                }
                CallTree tree = s.tree;
                for (int n = 1; n < tree.size; n++) {
                    String group = tree.isGroup(n) ? tree.labels.get(n) : null;
                    w.row("call_paths", s.traceHost, n, tree.parent[n], group, group != null ? null : tree.method[n],
                            tree.calls[n], tree.nanos[n], tree.thrownOut[n], tree.exceptions[n]);
                }
                w.flush();
                try (java.sql.PreparedStatement p = w.prepare("UPDATE runs SET ended = ?, ending = ?, problem = ?,"
                        + " agent_problem = ?, registered = ?, instrumented = ?, events = ? WHERE host = ? AND ended IS NULL")) {
                    synchronized (s) {
                        p.setObject(1, TraceConnection.timestamp(System.currentTimeMillis()));
                        p.setString(2, ending);
                        p.setString(3, s.traceError);
                        p.setString(4, s.agentError);
                        // NULL: no agent connection matched this trace, and the summary says so.
                        p.setObject(5, s.agentConnected ? (Object) s.registered : null);
                        p.setObject(6, s.agentConnected ? (Object) s.instrumented : null);
                        p.setLong(7, s.rows);
                        p.setInt(8, s.traceHost);
                    }
                    p.executeUpdate();
                }
                w.commit();
            } finally {
                w.lock.unlock();
            }
        }
    }

    private void checkFinish() {
        synchronized (this) {
            if (!finishing || closed || active > 0 || !unreported.isEmpty()) return;
            closed = true;
            notifyAll();
            if (sessions == 0 && stoppedBy == null) error("no agent connected");
        }
        try {
            server.close();
        } catch (IOException e) {
            error("closing the server socket: " + e.getMessage());
        }
    }

    /** Whether lines of this level are printed: a line is not built for nothing. */
    boolean logs(int level) {
        return options.verbose >= level;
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
