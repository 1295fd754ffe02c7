package zev.collector;

import java.io.EOFException;
import java.io.IOException;
import java.sql.SQLException;
import java.time.Instant;
import java.time.LocalDateTime;
import java.time.ZoneOffset;
import java.util.HashMap;
import java.util.Map;

/**
 * The runtime's trace channel (it begins with MAGIC, an agent connection with another number):
 * header, then frames of facts about the VM, traced ids, per-thread event batches, threads that
 * ended and counts of lost events, then an end frame (after a halt frame if the VM halted).
 * Every event becomes rows of the trace database as it arrives, and a step of the session's
 * call tree.
 */
final class TraceConnection implements TraceStore.Updates {
    static final int MAGIC = 0x5A455654;
    static final int VERSION = 2;
    static final int TRACED = 'T';
    static final int BATCH = 'B';
    static final int END = 'E';
    static final int THREAD_DONE = 'D';
    static final int LOST = 'L';
    static final int HALT = 'H';
    static final int INFO = 'I';
    static final int ENTER = 1;
    static final int EXIT = 2;
    static final int EXIT_THROW = 3;
    static final int EXCEPTION = 4;
    static final int ENTER_VALUES = 5;
    static final int EXIT_VALUE = 6;
    static final int EXIT_THROW_VALUE = 7;
    static final int FIELD_WRITE = 8;
    static final int ARRAY_WRITE = 9;
    static final int NEW = 10;
    static final int OBJECT = 11;
    static final int THROWN = 12;
    static final int STACK = 13;
    // Kinds of the rows of the events table that differ from the wire's.
    static final int ROW_ARG = 5;
    static final int ROW_FIELD_WRITE = 6;
    static final int ROW_ARRAY_WRITE = 7;
    static final int ROW_NEW = 8;
    static final int MAX_BATCH = 64 << 20;
    /** The problem of a run whose trace has not ended yet: what a file left by a killed collector says. */
    static final String NOT_ENDED = "the collector stopped before the trace ended; the file holds what it had"
            + " committed";
    /** The problem of a run whose trace a signal to the collector cut. */
    static final String STOPPED = "the collector was stopped by SIGNAL before the trace ended; the file holds what"
            + " had arrived until then";
    private static final int UPDATES_PER_STATEMENT = 1000;
    /** Bytes of a batch buffer kept from one batch to the next (the runtime sends 32 KB or so). */
    private static final int KEPT_BATCH = 1 << 20;
    private byte[] batchBytes = new byte[1 << 16];

    private final Collector collector;
    private final Wire.CountingInput in;
    private final String peer;
    private final Spool spool;
    private Session s;
    private TraceStore.Writer w;
    private CallTree tree;
    private final Map<Integer, ThreadState> threads = new HashMap<>();
    // Method by class (internal name), name and descriptor, of the traced ids: exceptions name their method so.
    private final Map<String, Integer> bySignature = new HashMap<>();
    // Per method: the declared type of each argument, then of the result ('L' for any reference).
    private final Map<Integer, char[]> declared = new HashMap<>();
    // In front of it, by the id's low bits: the methods of the events at hand, without a boxed
    // id and a hash lookup for every event with values.
    private static final int RECENT_DECLARED = 1 << 12;
    private final int[] recentIds = new int[RECENT_DECLARED];
    private final char[][] recentTypes = new char[RECENT_DECLARED][];
    private final Map<String, String> info = new HashMap<>();
    private long rows;
    // The values of the runs row the database has (null before the row is staged), and the event
    // counts of threads that ended since the last commit.
    private Object[] runsWritten;
    private final Map<Integer, Long> endedThreads = new java.util.LinkedHashMap<>();
    /** The trace ended because its input did, at a frame's end or inside one. */
    private boolean endOfStream;

    /** A thread's open calls and where its numbering stands. */
    static final class ThreadState {
        final int id;
        final String name;
        final CallTree.Group group;
        long seq;
        long last = Long.MIN_VALUE;
        int depth;
        int[] methods = new int[16];
        long[] enterSeq = new long[16];
        int[] nodes = new int[16];
        long[] entered = new long[16];
        // Per depth, the last call entered there: its caller's node, its method and its node. A loop
        // or a recursion enters the same path again and again, and finds its node here, not in the
        // tree's map (a node, once made, stays; so does a fold once the tree is full).
        int[] lastFrom = fresh(16);
        int[] lastMethod = new int[16];
        int[] lastNode = new int[16];

        ThreadState(int id, String name, CallTree.Group group) {
            this.id = id;
            this.name = name;
            this.group = group;
        }

        private static int[] fresh(int n) {
            int[] a = new int[n];
            java.util.Arrays.fill(a, Integer.MIN_VALUE);  // no node: matches no caller
            return a;
        }

        /**
         * The node of a call of method from the innermost open call, made in the tree if new. Sets
         * known: whether this thread had entered that same path last at this depth (its method's
         * rows are staged already then).
         */
        int enter(CallTree tree, int method) {
            int d = depth;
            int from = d == 0 ? group.root : nodes[d - 1];
            if (d < lastFrom.length && lastFrom[d] == from && lastMethod[d] == method) {
                int node = lastNode[d];
                tree.count(node);
                known = true;
                return node;
            }
            int node = tree.enter(from, method);
            if (d >= lastFrom.length) {
                int n = Math.max(d + 1, lastFrom.length * 2);
                int[] f = fresh(n);
                System.arraycopy(lastFrom, 0, f, 0, lastFrom.length);
                lastFrom = f;
                lastMethod = java.util.Arrays.copyOf(lastMethod, n);
                lastNode = java.util.Arrays.copyOf(lastNode, n);
            }
            lastFrom[d] = from;
            lastMethod[d] = method;
            lastNode[d] = node;
            known = false;
            return node;
        }

        /** Set by enter: whether the path was this thread's last at its depth. */
        boolean known;

        void push(int method, long seqNo, int node, long nanos) {
            if (depth == methods.length) {
                int n = depth * 2;
                methods = java.util.Arrays.copyOf(methods, n);
                enterSeq = java.util.Arrays.copyOf(enterSeq, n);
                nodes = java.util.Arrays.copyOf(nodes, n);
                entered = java.util.Arrays.copyOf(entered, n);
            }
            methods[depth] = method;
            enterSeq[depth] = seqNo;
            nodes[depth] = node;
            entered[depth] = nanos;
            depth++;
        }

        /** The tree node of the innermost open call (a folded one's nearest), or the group's root. */
        int at() {
            for (int i = depth - 1; i >= 0; i--) if (nodes[i] != CallTree.FOLDED) return nodes[i];
            return group.root;
        }

        int top() {
            return depth == 0 ? group.root : nodes[depth - 1];
        }

        long frame() {
            return depth == 0 ? -1 : enterSeq[depth - 1];
        }
    }

    /** A fault of the trace: the connection ends with this message. */
    private static final class Bad extends Exception {
        private static final long serialVersionUID = 1L;

        Bad(String message) {
            super(message, null, false, false);
        }
    }

    TraceConnection(Collector collector, Wire.CountingInput in, String peer, Spool spool) {
        this.collector = collector;
        this.in = in;
        this.peer = peer;
        this.spool = spool;
    }

    void run() throws IOException {
        int version;
        int hostId;
        String client;
        try {
            version = Wire.readInt(in);
            hostId = Wire.readInt(in);
            client = Wire.readUtf(in);
        } catch (EOFException e) {
            collector.error("trace channel from " + peer + ": truncated header (ended after " + in.count
                    + " bytes)");
            return;
        }
        if (version != VERSION) {
            collector.error("trace channel from " + peer + ": unknown trace version " + version
                    + "; connection closed");
            return;
        }
        try {
            s = collector.attachTrace(hostId, client);
        } catch (IOException e) {
            collector.error("trace channel from " + peer + ": " + e.getMessage());
            return;
        }
        tree = s.tree;
        String who = "trace of " + client + " (host " + hostId + ")";
        spool.who = who;
        collector.log(1, who + " connected from " + peer);
        String error;
        try {
            w = collector.store().writer(s.traceHost, TraceStore.LANES);
            w.updates = this;
            w.backlog(spool::backlogged, TraceStore.BACKLOG_LANES);
        } catch (IOException | SQLException e) {
            error = "cannot write the trace database: " + TraceStore.oneLine(e);
            synchronized (s) {
                s.traceError = error;
            }
            collector.error(who + ": " + error);
            collector.traceDone(s);
            return;
        }
        try {
            w.lock.lock();
            try {
                error = read();
            } finally {
                w.lock.unlock();
            }
            // Ended by the collector's stop, not by the peer: said once, by the stop.
            String stop = endOfStream ? collector.stopped() : null;
            if (stop != null) error = STOPPED.replace("SIGNAL", stop);
            synchronized (s) {
                s.traceError = error;
            }
            if (error != null && stop == null) collector.error(who + ": " + error);
            try {
                w.lock.lock();
                try {
                    closeThreads();
                    runsRow();
                } finally {
                    w.lock.unlock();
                }
                w.close();
            } catch (SQLException e) {
                String problem = "cannot write the trace database: " + TraceStore.oneLine(e);
                synchronized (s) {
                    if (s.traceError == null) s.traceError = problem;
                }
                collector.error(who + ": " + problem);
            }
        } finally {
            synchronized (s) {
                s.rows = rows;
            }
            collector.traceDone(s);
        }
    }

    /**
     * Reads frames until the end frame or the end of input; returns what went wrong, or null. The
     * writer's lock is held, and let go between frames so that the timer can commit an idle trace.
     */
    private String read() {
        IOException failed = null;
        while (true) {
            int type;
            if (idle()) {
                // Nothing to read yet: let the timer commit what is staged while this waits.
                w.lock.unlock();
                try {
                    type = in.read();
                } catch (IOException e) {
                    failed = e;
                    type = -2;
                } finally {
                    w.lock.lock();
                }
            } else {
                try {
                    type = in.read();
                } catch (IOException e) {
                    failed = e;
                    type = -2;
                }
            }
            if (type == -2) return "the trace channel failed after " + in.count + " bytes: " + failed.getMessage();
            if (type < 0) {
                endOfStream = true;
                return "the trace ended without its end frame (after " + in.count + " bytes)";
            }
            try {
                if (type != INFO) runsRow();
                if (type == END) {
                    synchronized (s) {
                        s.traceEnded = true;
                    }
                    return null;
                } else if (type == INFO) {
                    String key = Wire.readUtf(in);
                    String value = Wire.readUtf(in);
                    if (info.size() < 64) info.put(key, value);
                } else if (type == TRACED) {
                    int n = Wire.readInt(in);
                    if (n < 0) return "negative traced-method count " + n;
                    for (int i = 0; i < n; i++) {
                        int id = Wire.readInt(in);
                        boolean added;
                        synchronized (s) {
                            added = s.tracedReported.add(id);
                        }
                        if (!added) continue;
                        w.row("traced", s.traceHost, id);
                        w.method(id);
                        StructureDb.Method m = collector.db.method(id);
                        if (m != null && !m.isDecline()) bySignature.put(m.className + "." + m.name + m.desc, id);
                    }
                } else if (type == THREAD_DONE) {
                    int thread = Wire.readInt(in);
                    ThreadState t = threads.remove(thread);
                    if (t != null) close(t);
                } else if (type == LOST) {
                    String reason = Wire.readUtf(in);
                    long n = Wire.readLong(in);
                    if (n < 0) return "negative lost-event count " + n;
                    synchronized (s) {
                        if (s.lost.size() < 1000 || s.lost.containsKey(reason)) s.lost.merge(reason, n, Long::sum);
                        else s.lost.merge("(other reasons)", n, Long::sum);
                    }
                } else if (type == HALT) {
                    synchronized (s) {
                        s.endedByHalt = true;
                    }
                } else if (type == BATCH) {
                    int thread = Wire.readInt(in);
                    String name = Wire.readUtf(in);
                    int length = Wire.readInt(in);
                    if (length < 0 || length > MAX_BATCH) return "impossible batch length " + length;
                    byte[] b = batchBuffer(length);
                    Wire.readFully(in, b, length);
                    String bad = batch(thread, name, new Wire.Bytes(b, length));
                    if (bad != null) return bad;
                } else {
                    return "unknown frame type " + type + " after " + (in.count - 1) + " bytes";
                }
            } catch (EOFException e) {
                endOfStream = true;
                return "the trace ended inside a frame (after " + in.count + " bytes)";
            } catch (IOException e) {
                // What came before stays: the rows are committed and the run is reported as cut.
                return "the trace channel failed after " + in.count + " bytes: " + e.getMessage();
            } catch (SQLException e) {
                return "cannot write the trace database: " + TraceStore.oneLine(e);
            }
        }
    }

    /** A buffer for a batch of the length: the connection's own, kept while batches are of a usual size. */
    private byte[] batchBuffer(int length) {
        if (length > KEPT_BATCH) return new byte[length];
        if (batchBytes.length < length) batchBytes = new byte[Math.min(KEPT_BATCH, Math.max(length, 2 * batchBytes.length))];
        return batchBytes;
    }

    /** Whether nothing is there to read yet (a failing stream is found by the read that follows). */
    private boolean idle() {
        try {
            return in.available() == 0;
        } catch (IOException e) {
            return false;
        }
    }

    /**
     * The host's row of runs, once, with what is known so far: until the session is reported it
     * says the trace was cut, so that a file whose collector was killed tells what it holds. Each
     * commit brings its counts up to date (see pending); the report completes it.
     */
    private void runsRow() throws SQLException {
        synchronized (s) {
            if (s.runsRow) return;
            s.runsRow = true;
        }
        Object[] v = runsValues();
        w.row("runs", s.traceHost, s.clientName, v[0], v[1], v[2], v[3], collector.options.record.label(),
                timestamp(s.started), null, "cut", NOT_ENDED, v[6], v[4], v[5], v[7]);
        runsWritten = v;
    }

    /** jdk, vendor, vm, command, registered, instrumented (null without an agent), agent_problem, events. */
    private Object[] runsValues() {
        synchronized (s) {
            return new Object[] {info.get("java.version"), info.get("java.vendor"), info.get("java.vm.name"),
                info.get("command"), s.agentConnected ? (Object) s.registered : null,
                s.agentConnected ? (Object) s.instrumented : null, s.agentError, rows};
        }
    }

    /** Called with the writer's lock held, as every use of this connection's state. */
    @Override
    public boolean pending() {
        return !endedThreads.isEmpty() || runsWritten != null && !java.util.Arrays.equals(runsValues(), runsWritten);
    }

    @Override
    public void apply(java.sql.Connection c) throws SQLException {
        Object[] v = runsValues();
        if (runsWritten != null && !java.util.Arrays.equals(v, runsWritten)) {
            // A row of the host that has ended is an earlier run's, not this one's.
            try (java.sql.PreparedStatement p = c.prepareStatement("UPDATE runs SET jdk = ?, vendor = ?, vm = ?,"
                    + " command = ?, registered = ?, instrumented = ?, agent_problem = ?, events = ?"
                    + " WHERE host = ? AND ended IS NULL")) {
                for (int i = 0; i < v.length; i++) p.setObject(i + 1, v[i]);
                p.setInt(v.length + 1, s.traceHost);
                p.executeUpdate();
            }
            runsWritten = v;
        }
        // The counts of ended threads, many at a time: each statement scans the table.
        StringBuilder values = new StringBuilder();
        int n = 0;
        for (Map.Entry<Integer, Long> t : endedThreads.entrySet()) {
            values.append(n == 0 ? "" : ", ").append('(').append(t.getKey()).append(", ").append(t.getValue()).append(')');
            if (++n == UPDATES_PER_STATEMENT) {
                threadEvents(c, values);
                values.setLength(0);
                n = 0;
            }
        }
        if (n > 0) threadEvents(c, values);
        endedThreads.clear();
    }

    private void threadEvents(java.sql.Connection c, CharSequence values) throws SQLException {
        try (java.sql.PreparedStatement p = c.prepareStatement("UPDATE threads SET events = v.e FROM (VALUES "
                + values + ") v(t, e) WHERE threads.host = ? AND threads.thread = v.t AND threads.events IS NULL")) {
            p.setInt(1, s.traceHost);
            p.executeUpdate();
        }
    }

    static LocalDateTime timestamp(long millis) {
        return LocalDateTime.ofInstant(Instant.ofEpochMilli(millis), ZoneOffset.UTC);
    }

    /** The thread has ended (or the trace has): its open calls close at its last event. */
    private void close(ThreadState t) throws SQLException {
        while (t.depth > 0) {
            t.depth--;
            tree.exit(t.nodes[t.depth], t.last - t.entered[t.depth], false);
        }
        // Its row went in when it first came; its count goes in with the next commit.
        endedThreads.put(t.id, t.seq);
    }

    private void closeThreads() throws SQLException {
        for (ThreadState t : threads.values()) close(t);
        threads.clear();
    }

    /** The thread's state; a thread seen for the first time gets its row at once (its count at its end). */
    private ThreadState thread(int id, String name) throws SQLException {
        ThreadState t = threads.get(id);
        if (t == null) {
            t = new ThreadState(id, name, tree.thread(name));
            threads.put(id, t);
            w.row("threads", s.traceHost, id, name, null);
        }
        return t;
    }

    private String batch(int thread, String name, Wire.Bytes b) throws IOException, SQLException {
        ThreadState t = thread(thread, name);
        TraceStore.Events e = w.events;
        try {
            while (b.more()) {
                if (e.rows + 256 > TraceStore.BATCH_ROWS) {
                    w.insert();
                    e = w.events;
                }
                int kind = b.u8();
                switch (kind) {
                    case ENTER:
                    case ENTER_VALUES: {
                        int id = b.i32();
                        long nanos = b.i64();
                        seen(t, nanos);
                        int node = t.enter(tree, id);
                        long frame = t.frame();
                        long seq = t.seq++;
                        t.push(id, seq, node, nanos);
                        int r = e.add(thread, seq, nanos, ENTER, id, t.depth, frame);
                        rows++;
                        if (!t.known) method(id);
                        if (kind == ENTER_VALUES) {
                            e.wide = true;
                            long receiver = reference(b);
                            e.object[r] = receiver;
                            int count = b.u8();
                            char[] types = declared(id);
                            for (int i = 0; i < count; i++) {
                                if (e.rows + 1 > TraceStore.BATCH_ROWS) {
                                    w.insert();
                                    e = w.events;
                                }
                                int a = e.add(thread, t.seq++, nanos, ROW_ARG, id, t.depth, seq);
                                e.wide = true;
                                rows++;
                                e.slot[a] = i;
                                value(b, e, a, i < types.length - 1 ? types[i] : 'L');
                            }
                        }
                        break;
                    }
                    case EXIT:
                    case EXIT_THROW:
                    case EXIT_VALUE:
                    case EXIT_THROW_VALUE: {
                        int id = b.i32();
                        long nanos = b.i64();
                        seen(t, nanos);
                        boolean thrown = kind == EXIT_THROW || kind == EXIT_THROW_VALUE;
                        int open = t.depth - 1;
                        while (open >= 0 && t.methods[open] != id) open--;
                        int depth = t.depth;
                        long frame = t.frame();
                        if (open >= 0) {
                            // Frames above the method's were left by an exception that bypassed their exits.
                            while (t.depth > open + 1) {
                                t.depth--;
                                tree.exit(t.nodes[t.depth], nanos - t.entered[t.depth], true);
                            }
                            depth = t.depth;
                            frame = t.enterSeq[open];
                            t.depth--;
                            tree.exit(t.nodes[open], nanos - t.entered[open], thrown);
                        }
                        int r = e.add(thread, t.seq++, nanos, thrown ? EXIT_THROW : EXIT, id, depth, frame);
                        rows++;
                        // An exit of an open call: its method's rows were staged at its entry.
                        if (open < 0) method(id);
                        if (kind == EXIT_VALUE) {
                            e.wide = true;
                            char[] types = declared(id);
                            value(b, e, r, types[types.length - 1]);
                        } else if (kind == EXIT_THROW_VALUE) {
                            e.wide = true;
                            e.object[r] = reference(b);
                        }
                        break;
                    }
                    case EXCEPTION:
                        exception(t, b);
                        break;
                    case THROWN:
                        thrown(t, b);
                        break;
                    case FIELD_WRITE:
                    case ARRAY_WRITE:
                    case NEW: {
                        int site = b.i32();
                        long nanos = b.i64();
                        seen(t, nanos);
                        StructureDb.Site where = collector.db.site(site);
                        int writer = where != null ? where.method : t.depth == 0 ? 0 : t.methods[t.depth - 1];
                        int rowKind = kind == FIELD_WRITE ? ROW_FIELD_WRITE : kind == ARRAY_WRITE ? ROW_ARRAY_WRITE
                                : ROW_NEW;
                        e.wide = true;
                        int r = e.add(thread, t.seq++, nanos, rowKind, writer, t.depth, t.frame());
                        rows++;
                        e.site[r] = site;
                        e.object[r] = reference(b);
                        w.site(site);
                        method(writer);
                        if (kind == FIELD_WRITE) {
                            StructureDb.Field f = where == null || where.field == 0 ? null
                                    : collector.db.field(where.field);
                            if (where != null) e.field[r] = where.field;
                            value(b, e, r, f == null ? 'L' : f.desc.charAt(0));
                        } else if (kind == ARRAY_WRITE) {
                            e.slot[r] = b.i32();
                            String array = where == null ? null : where.className;
                            value(b, e, r, array != null && array.length() == 2 ? array.charAt(1) : 'L');
                        }
                        break;
                    }
                    case OBJECT: {
                        long object = b.i64();
                        String cls = b.utf();
                        int length = b.i32();
                        String text = b.utf();
                        w.object(object, cls, length, text);
                        break;
                    }
                    case STACK: {
                        int count = b.u16();
                        String[] frames = new String[2 * count];
                        for (int i = 0; i < frames.length; i++) frames[i] = b.utf();
                        endLeftCalls(t, frames);
                        break;
                    }
                    default:
                        return "unknown event kind " + kind + " in a batch of thread " + name;
                }
            }
        } catch (EOFException x) {
            return "an event cut short in a batch of thread " + name;
        } catch (Bad x) {
            return x.getMessage() + " in a batch of thread " + name;
        } finally {
            if (w.events.rows > 0) w.eventsStaged();
        }
        return null;
    }

    /**
     * The thread's stack as it is after a stack overflow (class and method name pairs, innermost
     * first): the open calls that it no longer holds lost their exits. The open calls are matched
     * to its frames from the outermost in; those left over end at the thread's last event, as
     * calls an exception left.
     */
    private void endLeftCalls(ThreadState t, String[] frames) {
        int matched = 0;
        for (int i = frames.length - 2; i >= 0 && matched < t.depth; i -= 2) {
            StructureDb.Method m = collector.db.method(t.methods[matched]);
            if (m == null) return;  // a call it cannot name: nothing to match it with
            if (m.name.equals(frames[i + 1]) && m.className.equals(frames[i].replace('.', '/'))) matched++;
        }
        while (t.depth > matched) {
            t.depth--;
            tree.exit(t.nodes[t.depth], t.last - t.entered[t.depth], true);
        }
    }

    private void seen(ThreadState t, long nanos) {
        if (nanos > t.last) t.last = nanos;
    }

    private void method(int id) throws SQLException {
        w.method(id);
    }

    private void exception(ThreadState t, Wire.Bytes b) throws IOException, SQLException {
        long nanos = b.i64();
        String methodName = b.utf();
        String methodSig = b.utf();
        String classSig = b.utf();
        int location = b.i32();
        String exceptionClass = b.utf();
        String message = b.utf();
        long objectId = b.i64();
        String cls = internalName(classSig);
        if (collector.db.isRethrow(cls, methodName, methodSig, location)) return;
        Integer id = bySignature.get(cls + "." + methodName + methodSig);
        StructureDb.Method m = id == null ? null : collector.db.method(id);
        Integer line = null;
        if (m != null) {
            int l = m.lineAt(location);
            if (l > 0) line = l;
        }
        exceptionRows(t, nanos, objectId, exceptionClass, message, m == null ? null : m.id,
                m == null ? cls.replace('/', '.') + "." + methodName + methodSig : null,
                m == null ? location : m.originalBci(location), line);
    }

    /** An exception's row of events (kind exception, with the thrown object) and of exceptions. */
    private void exceptionRows(ThreadState t, long nanos, long objectId, String exceptionClass, String message,
            Integer method, String whereText, Integer bci, Integer line) throws SQLException {
        seen(t, nanos);
        tree.exception(t.at());
        TraceStore.Events e = w.events;
        e.wide = true;
        long seq = t.seq++;
        int r = e.add(t.id, seq, nanos, EXCEPTION, method == null ? 0 : method, t.depth, t.frame());
        rows++;
        e.object[r] = objectId;
        if (method != null) method(method);
        w.row("exceptions", s.traceHost, t.id, seq, exceptionClass, message, method, whereText, bci, line);
    }

    /**
     * An exception the probes met (THROWN): at a throw of traced code, its method and bytecode
     * index; where it reached a traced frame from elsewhere, the frame it was made in when the
     * runtime took it from the stack trace (this method, or an untraced one named by its text),
     * else the traced frame's handler (or the method alone, for the probes' catch-all).
     */
    private void thrown(ThreadState t, Wire.Bytes b) throws IOException, SQLException {
        int method = b.i32();
        long nanos = b.i64();
        int bci = b.i32();
        long objectId = b.i64();
        String exceptionClass = b.utf();
        String message = b.utf();
        String originClass = b.utf();
        String originMethod = b.utf();
        int originLine = b.i32();
        StructureDb.Method m = collector.db.method(method);
        Integer traced = method;
        String whereText = null;
        Integer at = null;
        Integer line = null;
        if (!originClass.isEmpty() && m != null) {
            if (!originClass.replace('.', '/').equals(m.className) || !originMethod.equals(m.name)) {
                traced = null;
                whereText = originClass + "." + originMethod;
            }
            if (originLine > 0) line = originLine;
        } else if (bci >= 0) {
            at = bci;
            int l = m == null ? -1 : m.lineAtOriginal(bci);
            if (l > 0) line = l;
        }
        exceptionRows(t, nanos, objectId, exceptionClass, message, traced, whereText, at, line);
    }

    static String internalName(String classSig) {
        return classSig.startsWith("L") && classSig.endsWith(";") ? classSig.substring(1, classSig.length() - 1)
                : classSig;
    }

    /** A Value that must be a reference: its object id, 0 for null. */
    private static long reference(Wire.Bytes b) throws IOException, Bad {
        int tag = b.u8();
        if (tag == 'N') return 0;
        if (tag == 'L') return b.i64();
        throw new Bad("a value tagged " + tagName(tag) + " where an object was due");
    }

    private static String tagName(int tag) {
        return tag >= 0x21 && tag < 0x7F ? "'" + (char) tag + "'" : String.valueOf(tag);
    }

    /** Reads a Value into the row; a box where the primitive is declared is that primitive. */
    private static void value(Wire.Bytes b, TraceStore.Events e, int r, char declared) throws IOException, Bad {
        int tag = b.u8();
        switch (tag) {
            case 'V': case 'N': break;
            case 'Z': case 'z': e.vlong[r] = b.u8() != 0 ? 1 : 0; break;
            case 'B': case 'b': e.vlong[r] = (byte) b.u8(); break;
            case 'C': case 'c': e.vlong[r] = b.u16(); break;
            case 'S': case 's': e.vlong[r] = (short) b.u16(); break;
            case 'I': case 'i': e.vlong[r] = b.i32(); break;
            case 'J': case 'j': case 'L': e.vlong[r] = b.i64(); break;
            case 'F': case 'f': e.vdouble[r] = Float.intBitsToFloat(b.i32()); break;
            case 'D': case 'd': e.vdouble[r] = Double.longBitsToDouble(b.i64()); break;
            default: throw new Bad("unknown value tag " + tagName(tag));
        }
        if (tag >= 'a' && tag <= 'z' && tag - ('a' - 'A') == declared) tag = declared;
        e.vkind[r] = (byte) tag;
    }

    /** The declared types of the method's arguments, then its result; unknown: references. */
    private char[] declared(int id) {
        int slot = id & (RECENT_DECLARED - 1);
        char[] types = recentTypes[slot];
        if (types != null && recentIds[slot] == id) return types;
        types = declared.get(id);
        if (types == null) {
            StructureDb.Method m = collector.db.method(id);
            types = m == null ? new char[] {'L'} : parse(m.name, m.desc);
            if (declared.size() < 1 << 16) declared.put(id, types);
        }
        recentIds[slot] = id;
        recentTypes[slot] = types;
        return types;
    }

    static char[] parse(String name, String desc) {
        StringBuilder sb = new StringBuilder();
        int i = 1;
        while (i < desc.length() && desc.charAt(i) != ')') {
            char c = desc.charAt(i);
            if (c == '[') {
                while (i < desc.length() && desc.charAt(i) == '[') i++;
                if (i < desc.length() && desc.charAt(i) == 'L') i = desc.indexOf(';', i);
                if (i < 0) break;
                sb.append('L');
            } else if (c == 'L') {
                i = desc.indexOf(';', i);
                if (i < 0) break;
                sb.append('L');
            } else {
                sb.append(c);
            }
            i++;
        }
        // A constructor's exit reports its this.
        char result = name.equals("<init>") ? 'L' : i + 1 < desc.length() ? desc.charAt(i + 1) : 'L';
        if (result == '[') result = 'L';
        return sb.append(result).toString().toCharArray();
    }
}
