package zev.collector;

import java.io.IOException;
import java.lang.reflect.Field;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.sql.DriverManager;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.ReentrantLock;
import org.duckdb.DuckDBAppender;
import org.duckdb.DuckDBColumnType;
import org.duckdb.DuckDBConnection;
import org.duckdb.DuckDBDataChunkWriter;
import org.duckdb.DuckDBFunctions;
import org.duckdb.DuckDBTableFunction;
import org.duckdb.DuckDBTableFunctionBindInfo;
import org.duckdb.DuckDBTableFunctionCallInfo;
import org.duckdb.DuckDBTableFunctionInitInfo;
import org.duckdb.DuckDBWritableVector;

/**
 * The trace database of one collector run. Each connection of the collector writes through a
 * Writer of its own, with a DuckDB connection of its own, so that no lock is held across a
 * DuckDB call by more than one connection's thread. Events are staged in columns and inserted a
 * batch at a time through a table function that hands DuckDB the columns (DuckDB's appender
 * flushes, and so commits, every 2048 rows, which costs more than the rows); each flush is one
 * transaction, so that a collector killed mid-run leaves a file with every batch committed.
 */
final class TraceStore implements AutoCloseable {
    static final String[] SCHEMA = {
        "CREATE TABLE runs(host INTEGER, client VARCHAR, jdk VARCHAR, vendor VARCHAR, vm VARCHAR, command VARCHAR,"
                + " record VARCHAR, started TIMESTAMP, ended TIMESTAMP, ending VARCHAR, problem VARCHAR,"
                + " agent_problem VARCHAR, registered INTEGER, instrumented INTEGER, events BIGINT)",
        "CREATE TABLE lost(host INTEGER, reason VARCHAR, events BIGINT)",
        "CREATE TABLE threads(host INTEGER, thread INTEGER, name VARCHAR, events BIGINT)",
        "CREATE TABLE classes(host INTEGER, class VARCHAR, digest VARCHAR, instrumented BOOLEAN, reason VARCHAR)",
        "CREATE TABLE traced(host INTEGER, method INTEGER)",
        "CREATE TABLE methods(method INTEGER, class VARCHAR, name VARCHAR, descriptor VARCHAR, static BOOLEAN,"
                + " line INTEGER)",
        "CREATE TABLE lines(method INTEGER, bci INTEGER, line INTEGER)",
        "CREATE TABLE fields(field INTEGER, class VARCHAR, name VARCHAR, descriptor VARCHAR, static BOOLEAN)",
        "CREATE TABLE sites(site INTEGER, kind VARCHAR, method INTEGER, bci INTEGER, line INTEGER, field INTEGER,"
                + " class VARCHAR)",
        "CREATE TABLE objects(host INTEGER, object BIGINT, class VARCHAR, length INTEGER, text VARCHAR)",
        "CREATE TABLE exceptions(host INTEGER, thread INTEGER, seq BIGINT, class VARCHAR, message VARCHAR,"
                + " method INTEGER, where_text VARCHAR, bci INTEGER, line INTEGER)",
        "CREATE TABLE events(host INTEGER, thread INTEGER, seq BIGINT, time BIGINT, kind TINYINT, method INTEGER,"
                + " site INTEGER, field INTEGER, object BIGINT, slot INTEGER, vkind VARCHAR, vlong BIGINT,"
                + " vdouble DOUBLE, depth INTEGER, frame BIGINT)",
        "CREATE TABLE kinds(kind TINYINT, name VARCHAR)",
        "CREATE TABLE call_paths(host INTEGER, path INTEGER, parent INTEGER, thread_group VARCHAR, method INTEGER,"
                + " calls BIGINT, nanos BIGINT, throws BIGINT, exceptions BIGINT)",
        "INSERT INTO kinds VALUES (1, 'enter'), (2, 'exit'), (3, 'exit_throw'), (4, 'exception'), (5, 'arg'),"
                + " (6, 'field_write'), (7, 'array_write'), (8, 'new')",
    };

    /** Rows of events staged before they go in at once; also the bound of a writer's memory for them. */
    static final int BATCH_ROWS = 1 << 15;
    /** Rows of the other tables staged at most, boxed as they are. */
    static final int SMALL_ROWS = 8192;
    /** Connections that insert one trace channel's batches side by side. */
    static final int LANES = Integer.getInteger("zev.db.lanes", 2);
    /** Staged rows wait at most this long before they are committed. */
    static final long FLUSH_NANOS = 1_000_000_000L;

    final Path file;
    private final DuckDBConnection root;
    private final List<Writer> writers = new CopyOnWriteArrayList<>();
    // Ids whose rows of methods, lines, fields and sites some writer has staged.
    private final Set<Integer> methodsCopied = ConcurrentHashMap.newKeySet();
    private final Set<Integer> fieldsCopied = ConcurrentHashMap.newKeySet();
    private final Set<Integer> sitesCopied = ConcurrentHashMap.newKeySet();
    private final StructureDb structure;
    private boolean closed;

    private static final Map<Long, Events> STAGED = new ConcurrentHashMap<>();
    private static final AtomicLong NEXT_KEY = new AtomicLong(1);

    private TraceStore(Path file, DuckDBConnection root, StructureDb structure) {
        this.file = file;
        this.root = root;
        this.structure = structure;
    }

    /** Creates the database file (it must not exist) with its tables. */
    static TraceStore create(Path file, StructureDb structure) throws IOException {
        if (Files.exists(file)) throw new IOException(file + " exists");
        Path parent = file.toAbsolutePath().getParent();
        if (parent != null) Files.createDirectories(parent);
        try {
            DuckDBConnection c = (DuckDBConnection) DriverManager.getConnection("jdbc:duckdb:" + file.toAbsolutePath());
            try (Statement s = c.createStatement()) {
                made(c, s);
            } catch (SQLException | RuntimeException e) {
                c.close();
                throw e;
            }
            return new TraceStore(file, c, structure);
        } catch (SQLException e) {
            throw new IOException("cannot create the trace database " + file + ": " + oneLine(e));
        }
    }

    /** The tables, and the function that hands staged events over. */
    private static void made(DuckDBConnection c, Statement s) throws SQLException {
        // Each connection inserts on its own thread; DuckDB's helpers only add CPU to that here.
        s.execute("SET threads = " + Integer.getInteger("zev.duckdb.threads", 1));
        for (String sql : SCHEMA) s.execute(sql);
        register(c);
    }

    static String oneLine(Throwable e) {
        String m = e.getMessage() == null ? e.toString() : e.getMessage();
        return m.replace('\n', ' ').trim();
    }

    /** A connection of its own for reading what has been committed (the summary's). */
    java.sql.Connection reader() throws SQLException {
        return root.duplicate();
    }

    /** A writer with connections of its own (lanes of them), for one connection of the collector. */
    Writer writer(int host, int lanes) throws SQLException {
        return writer(host, lanes, BATCH_ROWS);
    }

    /** A writer for the smaller tables only: it stages no events (capacity 0). */
    Writer writer(int host, int lanes, int capacity) throws SQLException {
        Writer w = new Writer(this, root.duplicate(), host, lanes, capacity);
        writers.add(w);
        return w;
    }

    void release(Writer w) {
        writers.remove(w);
    }

    /** Commits what writers have staged for longer than FLUSH_NANOS; a busy writer flushes itself. */
    void flushIdle() {
        long now = System.nanoTime();
        for (Writer w : writers) {
            if (!w.lock.tryLock()) continue;
            try {
                if (w.due(now)) w.flush();
            } catch (SQLException e) {
                w.failed(e);
            } catch (RuntimeException e) {
                // Thrown out of the timer's task, it would end every later commit of every writer.
                w.failed(new SQLException(oneLine(e), e));
            } finally {
                w.lock.unlock();
            }
        }
    }

    @Override
    public synchronized void close() throws SQLException {
        if (closed) return;
        closed = true;
        try (Statement s = root.createStatement()) {
            s.execute("CHECKPOINT");
        } finally {
            root.close();
        }
    }

    /** Staged rows of the events table, as columns; 0 (-1 for slot and frame) stands for NULL. */
    static final class Events {
        final long key = NEXT_KEY.getAndIncrement();
        int host;
        int rows;
        boolean wide;  // some row has more than the columns of a call
        final int[] thread;
        final long[] seq;
        final long[] time;
        final byte[] kind;
        final int[] method;
        final int[] site;
        final int[] field;
        final long[] object;
        final int[] slot;
        final byte[] vkind;
        final long[] vlong;
        final double[] vdouble;
        final int[] depth;
        final long[] frame;

        Events(int capacity) {
            thread = new int[capacity];
            seq = new long[capacity];
            time = new long[capacity];
            kind = new byte[capacity];
            method = new int[capacity];
            site = new int[capacity];
            field = new int[capacity];
            object = new long[capacity];
            slot = new int[capacity];
            vkind = new byte[capacity];
            vlong = new long[capacity];
            vdouble = new double[capacity];
            depth = new int[capacity];
            frame = new long[capacity];
        }

        boolean full() {
            return rows == thread.length;
        }

        /** Starts a row of a call event and returns its index; the other columns are set by the caller. */
        int add(int threadId, long seqNo, long nanos, int k, int methodId, int depthNow, long frameSeq) {
            int r = rows++;
            thread[r] = threadId;
            seq[r] = seqNo;
            time[r] = nanos;
            kind[r] = (byte) k;
            method[r] = methodId;
            site[r] = 0;
            field[r] = 0;
            object[r] = 0;
            slot[r] = -1;
            vkind[r] = 0;
            depth[r] = depthNow;
            frame[r] = frameSeq;
            return r;
        }
    }

    // ---- the table function that hands the staged columns to DuckDB ----

    private static final String[] NARROW = {"host", "thread", "seq", "time", "kind", "method", "depth", "frame"};
    private static final String[] WIDE = {"host", "thread", "seq", "time", "kind", "method", "site", "field",
        "object", "slot", "vkind", "vlong", "vdouble", "depth", "frame"};

    static String insertSql(Events e) {
        String[] cols = e.wide ? WIDE : NARROW;
        return "INSERT INTO events(" + String.join(", ", cols) + ") SELECT * FROM zev_staged(" + e.key + ")";
    }

    private static void register(DuckDBConnection c) throws SQLException {
        DuckDBFunctions.tableFunction().withName("zev_staged").withParameter(DuckDBColumnType.BIGINT)
                .withFunction(new Staged()).register(c);
    }

    private static final class Staged implements DuckDBTableFunction<Events, int[], Object> {
        @Override
        public Events bind(DuckDBTableFunctionBindInfo info) {
            Events e = STAGED.get(info.getParameter(0).getLong());
            if (e == null) throw new IllegalStateException("no staged events of that key");
            for (String name : e.wide ? WIDE : NARROW) info.addResultColumn(name, type(name));
            return e;
        }

        @Override
        public int[] init(DuckDBTableFunctionInitInfo info) {
            info.setMaxThreads(1);
            return new int[1];
        }

        @Override
        public long apply(DuckDBTableFunctionCallInfo info, DuckDBDataChunkWriter out) {
            Events e = info.getBindData();
            int[] at = info.getInitData();
            int from = at[0];
            int n = (int) Math.min(out.capacity(), e.rows - from);
            if (n <= 0) return 0;
            String[] cols = e.wide ? WIDE : NARROW;
            for (int c = 0; c < cols.length; c++) fill(out.vector(c), cols[c], e, from, n);
            at[0] = from + n;
            return n;
        }
    }

    private static DuckDBColumnType type(String column) {
        switch (column) {
            case "seq": case "time": case "object": case "vlong": case "frame": return DuckDBColumnType.BIGINT;
            case "kind": return DuckDBColumnType.TINYINT;
            case "vkind": return DuckDBColumnType.VARCHAR;
            case "vdouble": return DuckDBColumnType.DOUBLE;
            default: return DuckDBColumnType.INTEGER;
        }
    }

    private static final String[] TAGS = new String[128];

    static {
        for (int i = 0; i < TAGS.length; i++) TAGS[i] = String.valueOf((char) i);
    }

    /** True for the tags whose value is in vlong, and in vdouble. */
    static boolean inLong(int tag) {
        return "ZBCSIJzbcsijL".indexOf(tag) >= 0;
    }

    static boolean inDouble(int tag) {
        return "FDfd".indexOf(tag) >= 0;
    }

    private static void fill(DuckDBWritableVector v, String column, Events e, int from, int n) {
        ByteBuffer data = buffer(DATA, v);
        ByteBuffer validity = buffer(VALIDITY, v);
        if (data == null || validity == null) {
            slowFill(v, column, e, from, n);
            return;
        }
        long[] valid = new long[(n + 63) / 64];
        switch (column) {
            case "host": {
                int[] hosts = new int[n];
                java.util.Arrays.fill(hosts, e.host);
                data.asIntBuffer().put(hosts, 0, n);
                java.util.Arrays.fill(valid, -1L);
                break;
            }
            case "thread": data.asIntBuffer().put(e.thread, from, n); java.util.Arrays.fill(valid, -1L); break;
            case "seq": data.asLongBuffer().put(e.seq, from, n); java.util.Arrays.fill(valid, -1L); break;
            case "time": data.asLongBuffer().put(e.time, from, n); java.util.Arrays.fill(valid, -1L); break;
            case "kind": data.put(e.kind, from, n); java.util.Arrays.fill(valid, -1L); break;
            case "depth": data.asIntBuffer().put(e.depth, from, n); java.util.Arrays.fill(valid, -1L); break;
            case "method": data.asIntBuffer().put(e.method, from, n); valid(valid, e.method, 0, from, n); break;
            case "site": data.asIntBuffer().put(e.site, from, n); valid(valid, e.site, 0, from, n); break;
            case "field": data.asIntBuffer().put(e.field, from, n); valid(valid, e.field, 0, from, n); break;
            case "slot": data.asIntBuffer().put(e.slot, from, n); valid(valid, e.slot, -1, from, n); break;
            case "object": data.asLongBuffer().put(e.object, from, n); valid(valid, e.object, 0L, from, n); break;
            case "frame": data.asLongBuffer().put(e.frame, from, n); valid(valid, e.frame, -1L, from, n); break;
            case "vlong":
                data.asLongBuffer().put(e.vlong, from, n);
                for (int i = 0; i < n; i++) if (inLong(e.vkind[from + i])) valid[i >>> 6] |= 1L << i;
                break;
            case "vdouble":
                data.asDoubleBuffer().put(e.vdouble, from, n);
                for (int i = 0; i < n; i++) if (inDouble(e.vkind[from + i])) valid[i >>> 6] |= 1L << i;
                break;
            case "vkind":
                slowFill(v, column, e, from, n);
                return;
            default: throw new IllegalStateException("column " + column);
        }
        validity.asLongBuffer().put(valid);
    }

    private static void valid(long[] valid, int[] a, int none, int from, int n) {
        for (int i = 0; i < n; i++) if (a[from + i] != none) valid[i >>> 6] |= 1L << i;
    }

    private static void valid(long[] valid, long[] a, long none, int from, int n) {
        for (int i = 0; i < n; i++) if (a[from + i] != none) valid[i >>> 6] |= 1L << i;
    }

    /** Through the vector's own setters, which check every row. */
    private static void slowFill(DuckDBWritableVector v, String column, Events e, int from, int n) {
        for (int i = 0; i < n; i++) {
            int r = from + i;
            switch (column) {
                case "host": v.setInt(i, e.host); break;
                case "thread": v.setInt(i, e.thread[r]); break;
                case "seq": v.setLong(i, e.seq[r]); break;
                case "time": v.setLong(i, e.time[r]); break;
                case "kind": v.setByte(i, e.kind[r]); break;
                case "depth": v.setInt(i, e.depth[r]); break;
                case "method": if (e.method[r] == 0) v.setNull(i); else v.setInt(i, e.method[r]); break;
                case "site": if (e.site[r] == 0) v.setNull(i); else v.setInt(i, e.site[r]); break;
                case "field": if (e.field[r] == 0) v.setNull(i); else v.setInt(i, e.field[r]); break;
                case "slot": if (e.slot[r] == -1) v.setNull(i); else v.setInt(i, e.slot[r]); break;
                case "object": if (e.object[r] == 0) v.setNull(i); else v.setLong(i, e.object[r]); break;
                case "frame": if (e.frame[r] == -1) v.setNull(i); else v.setLong(i, e.frame[r]); break;
                case "vkind": if (e.vkind[r] == 0) v.setNull(i); else v.setString(i, TAGS[e.vkind[r] & 0x7F]); break;
                case "vlong": if (inLong(e.vkind[r])) v.setLong(i, e.vlong[r]); else v.setNull(i); break;
                case "vdouble": if (inDouble(e.vkind[r])) v.setDouble(i, e.vdouble[r]); else v.setNull(i); break;
                default: throw new IllegalStateException("column " + column);
            }
        }
    }

    // The vectors' own setters check every row: a whole column goes into the vector's memory at
    // once, its values and its validity mask (a bit per row, in 64-bit words).
    private static final Field DATA = field("data");
    private static final Field VALIDITY = field("validity");

    private static Field field(String name) {
        try {
            Field f = DuckDBWritableVector.class.getDeclaredField(name);
            f.setAccessible(true);
            return f.getType() == ByteBuffer.class ? f : null;
        } catch (ReflectiveOperationException | RuntimeException e) {
            return null;
        }
    }

    private static ByteBuffer buffer(Field f, DuckDBWritableVector v) {
        if (f == null) return null;
        try {
            ByteBuffer b = (ByteBuffer) f.get(v);
            return b == null ? null : b.duplicate().clear().order(ByteOrder.nativeOrder());
        } catch (ReflectiveOperationException | RuntimeException e) {
            return null;
        }
    }

    /**
     * Rows a writer has inserted and changes as it learns more (a run's counts, a thread's events
     * once it ends): applied on lane 0 after each commit of the rows staged before, in the lock.
     */
    interface Updates {
        /** Whether some row differs from what was last applied. */
        boolean pending();

        /** Brings the rows up to date, in the connection's open transaction (committed after). */
        void apply(java.sql.Connection c) throws SQLException;
    }

    // ---- one connection's writer ----

    /**
     * Rows of one collector connection, staged and committed together. Its lock is taken by its
     * own connection's thread and, without waiting, by the timer that commits idle writers.
     */
    static final class Writer implements AutoCloseable {
        final ReentrantLock lock = new ReentrantLock();
        private final TraceStore store;
        private final DuckDBConnection c;  // lane 0's
        final int host;
        Events events;  // being filled; a full batch goes to a lane, whose spare takes its place
        // Lanes: connections of their own, each with a thread that runs its DuckDB calls, so that
        // the connection's thread decodes on while batches go in side by side.
        private final DuckDBConnection[] lanes;
        private final java.util.concurrent.ExecutorService[] workers;
        private final java.util.concurrent.Future<?>[] pending;
        private final Events[] spares;
        private int nextLane;
        private long stagedSince = -1;  // nanoTime of the oldest row not yet committed
        private final java.util.BitSet seen = new java.util.BitSet();
        private static final int SEEN_IDS = 1 << 22;
        private Map<String, List<Object[]>> small = new java.util.LinkedHashMap<>();
        private int smallRows;
        private SQLException failure;
        /** Rows this writer changes in place, brought up to date at each commit; null: none. */
        Updates updates;

        private Writer(TraceStore store, DuckDBConnection c, int host, int n, int capacity) throws SQLException {
            this.store = store;
            this.c = c;
            this.host = host;
            lanes = new DuckDBConnection[n];
            workers = new java.util.concurrent.ExecutorService[n];
            pending = new java.util.concurrent.Future<?>[n];
            spares = new Events[n];
            events = new Events(capacity);
            events.host = host;
            try {
                for (int i = 0; i < n; i++) {
                    lanes[i] = i == 0 ? c : c.duplicate();
                    lanes[i].setAutoCommit(false);
                    spares[i] = new Events(capacity);
                    spares[i].host = host;
                    workers[i] = java.util.concurrent.Executors.newSingleThreadExecutor(r -> {
                        Thread t = new Thread(r, "zev-db-writer");
                        t.setDaemon(true);
                        return t;
                    });
                }
            } catch (SQLException e) {
                closeLanes();
                throw e;
            }
        }

        private void closeLanes() {
            for (int i = 0; i < lanes.length; i++) {
                if (workers[i] != null) workers[i].shutdown();
                try {
                    if (lanes[i] != null) lanes[i].close();
                } catch (SQLException e) {
                    if (failure == null) failure = e;
                }
            }
        }

        private void staged() {
            if (stagedSince < 0) stagedSince = System.nanoTime();
        }

        boolean due(long now) {
            // A change the updates know of waits as a staged row does.
            if (stagedSince < 0 && updates != null && updates.pending()) stagedSince = now;
            return stagedSince >= 0 && now - stagedSince >= FLUSH_NANOS;
        }

        /**
         * Marks rows of the events table staged: a full batch goes into the database, and what
         * went in is committed once the oldest of it is FLUSH_NANOS old. (A commit of fewer rows
         * than DuckDB's row group goes through its write-ahead log, each row written twice.)
         */
        void eventsStaged() throws SQLException {
            staged();
            if (System.nanoTime() - stagedSince >= FLUSH_NANOS) flush();
            else if (events.full()) insert();
        }

        /** A row of one of the smaller tables, its values in the table's column order. */
        void row(String table, Object... values) throws SQLException {
            small.computeIfAbsent(table, k -> new ArrayList<>()).add(values);
            smallRows++;
            staged();
            if (smallRows >= SMALL_ROWS) insert();
        }

        /** Stages the rows of methods and lines for a method id the trace uses, once per database. */
        void method(int id) throws SQLException {
            // Seen by this writer: most ids are, on every event.
            if (id > 0 && id < SEEN_IDS) {
                if (seen.get(id)) return;
                seen.set(id);
            }
            // An id unknown to the structure database is looked up once, too.
            if (id <= 0 || !store.methodsCopied.add(id)) return;
            StructureDb.Method m = store.structure.method(id);
            if (m == null) return;
            int first = -1;
            for (int i = 0; i + 1 < m.lines.length; i += 2) {
                if (first < 0 || m.lines[i + 1] < first) first = m.lines[i + 1];
                row("lines", id, m.originalBci(m.lines[i]), m.lines[i + 1]);
            }
            row("methods", id, m.className.replace('/', '.'), m.name, m.desc, null, first < 0 ? null : first);
        }

        void field(int id) throws SQLException {
            if (id <= 0 || !store.fieldsCopied.add(id)) return;
            StructureDb.Field f = store.structure.field(id);
            if (f == null) return;
            row("fields", id, f.className.replace('/', '.'), f.name, f.desc, f.isStatic);
        }

        void site(int id) throws SQLException {
            if (id <= 0 || !store.sitesCopied.add(id)) return;
            StructureDb.Site s = store.structure.site(id);
            if (s == null) return;
            row("sites", id, s.kind, s.method, s.bci, s.line < 0 ? null : s.line, s.field == 0 ? null : s.field,
                    s.className == null ? null : s.className.replace('/', '.'));
            method(s.method);
            field(s.field);
        }

        java.sql.PreparedStatement prepare(String sql) throws SQLException {
            return c.prepareStatement(sql);
        }

        void commit() throws SQLException {
            c.commit();
        }

        /** Commits what is staged, with what went in since the last commit (one transaction per lane). */
        void flush() throws SQLException {
            if (failure != null) throw failure;
            boolean update = updates != null && updates.pending();
            if (stagedSince < 0 && events.rows == 0 && smallRows == 0 && !update) return;
            insert();
            for (int i = 0; i < lanes.length; i++) await(i);
            try {
                for (DuckDBConnection lane : lanes) lane.commit();
                // After the lanes' commits: a row inserted in any lane is seen by lane 0's next transaction.
                if (update) {
                    updates.apply(c);
                    c.commit();
                }
            } catch (SQLException e) {
                failed(e);
                throw e;
            }
            stagedSince = -1;
        }

        /**
         * Hands what is staged to the next lane, which puts it into the database in its open
         * transaction once done with its batch before; `events` is then an empty batch.
         */
        void insert() throws SQLException {
            int lane = nextLane;
            nextLane = (nextLane + 1) % lanes.length;
            await(lane);
            Map<String, List<Object[]>> rows = small;
            small = new java.util.LinkedHashMap<>();
            smallRows = 0;
            Events full = null;
            if (events.rows > 0) {
                full = events;
                events = spares[lane];
                spares[lane] = full;
                events.rows = 0;
                events.wide = false;
            }
            Events batch = full;
            DuckDBConnection on = lanes[lane];
            pending[lane] = workers[lane].submit(() -> {
                write(on, rows, batch);
                return null;
            });
        }

        /** Waits for the lane's batch; what went wrong there is thrown here. */
        private void await(int lane) throws SQLException {
            java.util.concurrent.Future<?> p = pending[lane];
            if (p != null) {
                pending[lane] = null;
                try {
                    p.get();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    failed(new SQLException("interrupted while writing the trace database"));
                } catch (java.util.concurrent.ExecutionException e) {
                    Throwable cause = e.getCause();
                    failed(cause instanceof SQLException ? (SQLException) cause : new SQLException(cause));
                }
            }
            if (failure != null) throw failure;
        }

        /** On the worker: the rows of the smaller tables, then the batch of events. */
        private static void write(DuckDBConnection c, Map<String, List<Object[]>> rows, Events batch)
                throws SQLException {
            for (Map.Entry<String, List<Object[]>> t : rows.entrySet()) {
                if (t.getValue().isEmpty()) continue;
                try (DuckDBAppender a = c.createAppender(t.getKey())) {
                    for (Object[] row : t.getValue()) {
                        a.beginRow();
                        for (Object v : row) append(a, v);
                        a.endRow();
                    }
                }
            }
            if (batch != null) {
                STAGED.put(batch.key, batch);
                try (Statement s = c.createStatement()) {
                    s.execute(insertSql(batch));
                } finally {
                    STAGED.remove(batch.key);
                }
            }
        }

        void failed(SQLException e) {
            if (failure == null) failure = e;
            for (int i = 0; i < lanes.length; i++) {
                try {
                    if (pending[i] == null) lanes[i].rollback();
                } catch (SQLException ignored) {
                    // the first failure is the one reported
                }
            }
        }

        SQLException failure() {
            return failure;
        }

        private static void append(DuckDBAppender a, Object v) throws SQLException {
            if (v == null) a.appendNull();
            else if (v instanceof Integer) a.append((int) (Integer) v);
            else if (v instanceof Long) a.append((long) (Long) v);
            else if (v instanceof Boolean) a.append((boolean) (Boolean) v);
            else if (v instanceof String) a.append((String) v);
            else if (v instanceof java.time.LocalDateTime) a.append((java.time.LocalDateTime) v);
            else throw new SQLException("no column type for " + v.getClass());
        }

        /** Commits what is left and closes the connection. */
        @Override
        public void close() throws SQLException {
            lock.lock();
            try {
                if (failure == null) flush();
            } finally {
                lock.unlock();
                store.release(this);
                closeLanes();
                if (failure != null) throw failure;
            }
        }
    }
}
