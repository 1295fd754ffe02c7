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
 * DuckDB call by more than one connection's thread. Events are staged in columns and handed to
 * DuckDB through a table function that gives it the columns, batch after batch, in one INSERT per
 * commit (DuckDB's appender flushes, and so commits, every 2048 rows, which costs more than the
 * rows; and a statement per batch costs about as much as a fifth of the batch's rows); each flush
 * is one transaction, so that a collector killed mid-run leaves a file with every batch committed.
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
    /** Rows of objects staged at most (as columns, handed to one lane at once), and their chars. */
    static final int OBJECT_ROWS = 1 << 16;
    static final int OBJECT_CHARS = 1 << 22;
    /** Connections that insert one trace channel's batches side by side, at most. */
    static final int LANES = Integer.getInteger("zev.db.lanes", 2);
    /**
     * Lanes at most while a backlog waits for the database (the trace came faster than it went
     * in): each lane's commits cost file size and CPU per event, a backlog costs wall time. A lane
     * holds two batches of events (2.4 MB each), so a small heap keeps to LANES.
     */
    static final int BACKLOG_LANES = Integer.getInteger("zev.db.backlogLanes",
            Runtime.getRuntime().maxMemory() >= 256L << 20 ? Math.max(LANES, 4) : LANES);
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

    private static final Map<Long, Lane> LANES_BY_KEY = new ConcurrentHashMap<>();
    private static final AtomicLong NEXT_KEY = new AtomicLong(1);

    private TraceStore(Path file, DuckDBConnection root, StructureDb structure) {
        this.file = file;
        this.root = root;
        this.structure = structure;
    }

    /**
     * Loads DuckDB (its driver, native library and engine) through a database in memory, which is
     * closed at once. A failure here is met again, and said, where the trace database is made.
     */
    static void preload() {
        try (java.sql.Connection c = DriverManager.getConnection("jdbc:duckdb:")) {
            c.isValid(0);
        } catch (SQLException | RuntimeException | LinkageError e) {
            // said by create(), which fails the same way
        }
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

    /** Waits for t to end; an interrupt meanwhile is kept for the caller, not lost. */
    static void joinUninterruptibly(Thread t) {
        boolean interrupted = false;
        while (t.isAlive()) {
            try {
                t.join();
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
    }

    static String oneLine(Throwable e) {
        String m = e.getMessage() == null ? e.toString() : e.getMessage();
        return m.replace('\n', ' ').trim();
    }

    /** A connection of its own for reading what has been committed (the summary's). */
    java.sql.Connection reader() throws SQLException {
        return root.duplicate();
    }

    /**
     * A writer with connections of its own (one, and up to lanes of them while batches come faster
     * than one takes them in), for one connection of the collector.
     */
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
            java.util.Arrays.fill(slot, -1);
        }

        /** Empties the batch; the columns a call leaves NULL are NULL again in the rows a wide batch used. */
        void clear() {
            if (wide) {
                java.util.Arrays.fill(site, 0, rows, 0);
                java.util.Arrays.fill(field, 0, rows, 0);
                java.util.Arrays.fill(object, 0, rows, 0L);
                java.util.Arrays.fill(slot, 0, rows, -1);
                java.util.Arrays.fill(vkind, 0, rows, (byte) 0);
            }
            rows = 0;
            wide = false;
        }

        boolean full() {
            return rows == thread.length;
        }

        /**
         * Starts a row of a call event and returns its index; the other columns are set by the
         * caller, who marks the batch wide when it does (they are NULL until then: see clear).
         */
        int add(int threadId, long seqNo, long nanos, int k, int methodId, int depthNow, long frameSeq) {
            int r = rows++;
            thread[r] = threadId;
            seq[r] = seqNo;
            time[r] = nanos;
            kind[r] = (byte) k;
            method[r] = methodId;
            depth[r] = depthNow;
            frame[r] = frameSeq;
            return r;
        }
    }

    /** Staged rows of the objects table, as columns; every row is the writer's host's. */
    static final class Objects {
        final int host;
        int rows;
        long chars;
        long[] object = new long[1024];
        String[] className = new String[1024];
        int[] length = new int[1024];
        String[] text = new String[1024];

        Objects(int host) {
            this.host = host;
        }

        /** Adds a row; false once OBJECT_ROWS, or OBJECT_CHARS of class names and texts, are staged. */
        boolean add(long id, String cls, int len, String txt) {
            int r = rows++;
            if (r == object.length) {
                int n = 2 * r;
                object = java.util.Arrays.copyOf(object, n);
                className = java.util.Arrays.copyOf(className, n);
                length = java.util.Arrays.copyOf(length, n);
                text = java.util.Arrays.copyOf(text, n);
            }
            object[r] = id;
            className[r] = cls;
            length[r] = len;
            text[r] = txt;
            chars += cls.length() + txt.length();
            return rows < OBJECT_ROWS && chars < OBJECT_CHARS;
        }
    }

    // ---- the table functions that hand the staged columns to DuckDB ----

    /** Every column, in the order the table function gives them; a batch of calls leaves seven NULL. */
    private static final String[] COLUMNS = {"host", "thread", "seq", "time", "kind", "method", "site", "field",
        "object", "slot", "vkind", "vlong", "vdouble", "depth", "frame"};

    private static void register(DuckDBConnection c) throws SQLException {
        DuckDBFunctions.tableFunction().withName("zev_staged").withParameter(DuckDBColumnType.BIGINT)
                .withFunction(new Staged()).register(c);
        DuckDBFunctions.tableFunction().withName("zev_objects").withParameter(DuckDBColumnType.BIGINT)
                .withFunction(new StagedObjects()).register(c);
    }

    /** A table function of one lane, named by its key, read on one thread. */
    private abstract static class LaneFunction implements DuckDBTableFunction<Lane, int[], Object> {
        abstract void columns(DuckDBTableFunctionBindInfo info);

        @Override
        public final Lane bind(DuckDBTableFunctionBindInfo info) {
            Lane lane = LANES_BY_KEY.get(info.getParameter(0).getLong());
            if (lane == null) throw new IllegalStateException("no lane of that key");
            columns(info);
            return lane;
        }

        @Override
        public final int[] init(DuckDBTableFunctionInitInfo info) {
            info.setMaxThreads(1);
            return new int[0];
        }
    }

    /**
     * zev_objects(lane): the objects rows handed to the lane. Through an appender they cost
     * several times an events row (boxed values, a call per value, an appender per hand-over).
     */
    private static final class StagedObjects extends LaneFunction {
        @Override
        void columns(DuckDBTableFunctionBindInfo info) {
            info.addResultColumn("host", DuckDBColumnType.INTEGER);
            info.addResultColumn("object", DuckDBColumnType.BIGINT);
            info.addResultColumn("class", DuckDBColumnType.VARCHAR);
            info.addResultColumn("length", DuckDBColumnType.INTEGER);
            info.addResultColumn("text", DuckDBColumnType.VARCHAR);
        }

        @Override
        public long apply(DuckDBTableFunctionCallInfo info, DuckDBDataChunkWriter out) {
            Lane lane = info.getBindData();
            Objects o = lane.objects;
            int from = lane.objectsAt;
            int n = (int) Math.min(out.capacity(), o.rows - from);
            if (n <= 0) return 0;
            int[] hosts = new int[n];
            java.util.Arrays.fill(hosts, o.host);
            ints(out.vector(0), hosts, 0, n);
            longs(out.vector(1), o.object, from, n);
            out.vector(2).setStrings(0, java.util.Arrays.copyOfRange(o.className, from, from + n));
            ints(out.vector(3), o.length, from, n);
            out.vector(4).setStrings(0, java.util.Arrays.copyOfRange(o.text, from, from + n));
            lane.objectsAt = from + n;
            return n;
        }
    }

    /** A column without NULLs: in one copy where the vector's memory is at hand. */
    private static void ints(DuckDBWritableVector v, int[] a, int from, int n) {
        ByteBuffer data = buffer(DATA, v);
        ByteBuffer validity = buffer(VALIDITY, v);
        if (data == null || validity == null) {
            for (int i = 0; i < n; i++) v.setInt(i, a[from + i]);
            return;
        }
        data.asIntBuffer().put(a, from, n);
        allValid(validity, n);
    }

    private static void longs(DuckDBWritableVector v, long[] a, int from, int n) {
        ByteBuffer data = buffer(DATA, v);
        ByteBuffer validity = buffer(VALIDITY, v);
        if (data == null || validity == null) {
            for (int i = 0; i < n; i++) v.setLong(i, a[from + i]);
            return;
        }
        data.asLongBuffer().put(a, from, n);
        allValid(validity, n);
    }

    private static void allValid(ByteBuffer validity, int n) {
        long[] valid = new long[(n + 63) / 64];
        java.util.Arrays.fill(valid, -1L);
        validity.asLongBuffer().put(valid);
    }

    /** zev_staged(lane): the batches handed to the lane, one after another, until it is told to stop. */
    private static final class Staged extends LaneFunction {
        @Override
        void columns(DuckDBTableFunctionBindInfo info) {
            for (String name : COLUMNS) info.addResultColumn(name, type(name));
        }

        @Override
        public long apply(DuckDBTableFunctionCallInfo info, DuckDBDataChunkWriter out) {
            Lane lane = info.getBindData();
            Events e = lane.nextRows();
            if (e == null) return 0;
            int from = lane.at;
            int n = (int) Math.min(out.capacity(), e.rows - from);
            for (int c = 0; c < COLUMNS.length; c++) fill(out.vector(c), COLUMNS[c], e, from, n);
            lane.at = from + n;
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

    // Per tag byte, 1 where its value is in vlong, and in vdouble: looked up for every row (a
    // search of the tag in a string per row, which C1 does not make an intrinsic, was a quarter
    // of the lanes' own time at values).
    private static final long[] IN_LONG = new long[256];
    private static final long[] IN_DOUBLE = new long[256];
    // Per tag byte, the 16 bytes of its DuckDB string (length 1, the byte inline), as two longs in
    // the vector's byte order; zero for no tag (a NULL's bytes).
    private static final long[] TAG_WORDS = new long[512];

    static {
        for (char c : "ZBCSIJzbcsijL".toCharArray()) IN_LONG[c] = 1;
        for (char c : "FDfd".toCharArray()) IN_DOUBLE[c] = 1;
        ByteBuffer b = ByteBuffer.allocate(16).order(ByteOrder.nativeOrder());
        for (int tag = 1; tag < 256; tag++) {
            b.putLong(0, 0L).putLong(8, 0L);
            b.putInt(0, 1).put(4, (byte) tag);
            TAG_WORDS[2 * tag] = b.getLong(0);
            TAG_WORDS[2 * tag + 1] = b.getLong(8);
        }
    }

    /** True for the tags whose value is in vlong, and in vdouble. */
    static boolean inLong(int tag) {
        return IN_LONG[tag & 0xFF] != 0;
    }

    static boolean inDouble(int tag) {
        return IN_DOUBLE[tag & 0xFF] != 0;
    }

    private static void fill(DuckDBWritableVector v, String column, Events e, int from, int n) {
        ByteBuffer data = buffer(DATA, v);
        ByteBuffer validity = buffer(VALIDITY, v);
        if (data == null || validity == null) {
            slowFill(v, column, e, from, n);
            return;
        }
        long[] valid = new long[(n + 63) / 64];
        if (!e.wide && !NARROW.contains(column)) {
            // A column no row of the batch has: all NULL (DuckDB hands the vector's values zeroed).
            validity.asLongBuffer().put(valid);
            return;
        }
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
                tagged(valid, e.vkind, IN_LONG, from, n);
                break;
            case "vdouble":
                data.asDoubleBuffer().put(e.vdouble, from, n);
                tagged(valid, e.vkind, IN_DOUBLE, from, n);
                break;
            case "vkind": {
                if (data.capacity() < STRING_BYTES * n) {
                    slowFill(v, column, e, from, n);
                    return;
                }
                // A tag is a string of one byte, which DuckDB keeps inside the string's own 16 bytes
                // (its length, then the bytes inline, zero after): the strings of the rows are
                // made here and go into the vector in one copy.
                long[] words = new long[2 * n];
                byte[] kinds = e.vkind;
                for (int i = 0; i < n; i++) {
                    int tag = kinds[from + i] & 0xFF;
                    words[2 * i] = TAG_WORDS[2 * tag];
                    words[2 * i + 1] = TAG_WORDS[2 * tag + 1];
                    valid[i >>> 6] |= (long) (-tag >>> 31) << i;
                }
                data.asLongBuffer().put(words, 0, 2 * n);
                break;
            }
            default: throw new IllegalStateException("column " + column);
        }
        validity.asLongBuffer().put(valid);
    }

    /** The columns every row has a value in (but frame at the top of a thread). */
    private static final Set<String> NARROW = Set.of("host", "thread", "seq", "time", "kind", "method", "depth",
            "frame");

    /** Bytes of a DuckDB string in a vector: a length and, up to 12 bytes, the text itself. */
    private static final int STRING_BYTES = 16;

    /** Marks valid the rows whose tag has a 1 in the table. */
    private static void tagged(long[] valid, byte[] kinds, long[] table, int from, int n) {
        for (int i = 0; i < n; i++) valid[i >>> 6] |= table[kinds[from + i] & 0xFF] << i;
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

    // ---- a lane: a connection that inserts on a thread of its own ----

    /**
     * A connection of a writer and the thread that runs its DuckDB calls. The thread keeps one
     * INSERT open from the first batch it is handed to the next commit (a statement costs more
     * than the rows of a batch), its table function reading each batch as it comes and handing
     * it back, read, as the writer's next spare. Rows of the smaller tables end the statement and
     * go in through appenders (objects through a table function of their own); the batch after
     * them opens another statement.
     */
    private static final class Lane {
        private static final Object STOP = new Object();
        private static final String INSERT = "INSERT INTO events(" + String.join(", ", COLUMNS)
                + ") SELECT * FROM zev_staged(";
        private static final String INSERT_OBJECTS = "INSERT INTO objects(host, object, class, length, text) SELECT * FROM zev_objects(";
        private final long key = NEXT_KEY.getAndIncrement();
        private final DuckDBConnection c;
        // Batches, rows of the smaller tables, commits (a future each) and STOP, in the order handed.
        private final java.util.concurrent.BlockingQueue<Object> queue = new java.util.concurrent.LinkedBlockingQueue<>();
        private final java.util.concurrent.BlockingQueue<Events> spares = new java.util.concurrent.LinkedBlockingQueue<>();
        private final Thread thread;
        /** What went wrong in this lane; from then on it only hands batches back and fails its commits. */
        volatile SQLException failure;
        // The lane's thread's alone: what ended the statement (handled next), the batch being read, where.
        private Object next;
        private Events current;
        int at;
        // The objects rows its statement reads, and where.
        Objects objects;
        int objectsAt;

        Lane(DuckDBConnection c, Events spare) {
            this.c = c;
            spares.add(spare);
            LANES_BY_KEY.put(key, this);
            thread = new Thread(this::run, "zev-db-writer");
            thread.setDaemon(true);
            thread.start();
        }

        void hand(Object item) {
            queue.add(item);
        }

        /** Whether its spare is there: it has taken in every batch handed to it. */
        boolean idle() {
            return !spares.isEmpty();
        }

        /** An empty batch: the lane's spare, or the batch it reads, once read. */
        Events spare() throws InterruptedException {
            Events e = spares.take();
            e.clear();
            return e;
        }

        /** Ends the open statement and commits; the future fails with what went wrong in the lane. */
        java.util.concurrent.CompletableFuture<Void> commit() {
            java.util.concurrent.CompletableFuture<Void> done = new java.util.concurrent.CompletableFuture<>();
            queue.add(done);
            return done;
        }

        /** Waits for what was handed before, then closes the connection (what it did not commit is lost). */
        SQLException stop() {
            queue.add(STOP);
            joinUninterruptibly(thread);
            LANES_BY_KEY.remove(key);
            try {
                c.close();
            } catch (SQLException e) {
                return e;
            }
            return null;
        }

        private Object take() {
            while (true) {
                try {
                    return queue.take();
                } catch (InterruptedException e) {
                    // No one interrupts this thread; the writer waits for what it handed over.
                    if (failure == null) failure = new SQLException("interrupted while writing the trace database");
                }
            }
        }

        @SuppressWarnings("unchecked")
        private void run() {
            while (true) {
                Object item = next != null ? next : take();
                next = null;
                if (item == STOP) return;
                try {
                    if (item instanceof java.util.concurrent.CompletableFuture) {
                        if (failure == null) c.commit();
                    } else if (item instanceof Events) {
                        current = (Events) item;
                        at = 0;
                        if (failure == null) {
                            try (Statement s = c.createStatement()) {
                                s.execute(INSERT + key + ")");
                            }
                        }
                    } else if (item instanceof Objects) {
                        objects = (Objects) item;
                        objectsAt = 0;
                        if (failure == null) {
                            try (Statement s = c.createStatement()) {
                                s.execute(INSERT_OBJECTS + key + ")");
                            }
                        }
                    } else if (failure == null) {
                        append((Map<String, List<Object[]>>) item);
                    }
                } catch (SQLException e) {
                    if (failure == null) failure = e;
                } catch (RuntimeException | Error e) {
                    if (failure == null) failure = new SQLException(oneLine(e), e);
                } finally {
                    objects = null;
                    if (current != null) {
                        spares.add(current);
                        current = null;
                    }
                    if (item instanceof java.util.concurrent.CompletableFuture) {
                        java.util.concurrent.CompletableFuture<Void> done = (java.util.concurrent.CompletableFuture<Void>) item;
                        if (failure == null) done.complete(null);
                        else done.completeExceptionally(failure);
                    }
                }
            }
        }

        /** On the lane's thread, for its statement: the batch to read on (the next once one is read), null at its end. */
        Events nextRows() {
            while (current != null && at >= current.rows) {
                spares.add(current);
                current = null;
                Object item = take();
                if (item instanceof Events) {
                    current = (Events) item;
                    at = 0;
                } else {
                    next = item;
                }
            }
            return current;
        }

        private void append(Map<String, List<Object[]>> rows) throws SQLException {
            for (Map.Entry<String, List<Object[]>> t : rows.entrySet()) {
                if (t.getValue().isEmpty()) continue;
                try (DuckDBAppender a = c.createAppender(t.getKey())) {
                    for (Object[] row : t.getValue()) {
                        a.beginRow();
                        for (Object v : row) Writer.append(a, v);
                        a.endRow();
                    }
                }
            }
        }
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
        // the connection's thread decodes on while batches go in side by side. Lane 0's is c.
        private final List<Lane> lanes = new ArrayList<>();
        private final int maxLanes;
        private final int capacity;
        private int nextLane;
        private long stagedSince = -1;  // nanoTime of the oldest row not yet committed
        private long[] seen = new long[64];  // a bit per method id, grown to SEEN_IDS bits at most
        private static final int SEEN_IDS = 1 << 22;
        private Map<String, List<Object[]>> small = new java.util.LinkedHashMap<>();
        private int smallRows;
        private Objects objects;  // null until the first
        private SQLException failure;
        /** Rows this writer changes in place, brought up to date at each commit; null: none. */
        Updates updates;
        /** Whether rows wait beyond those staged (a trace's backlog): up to backlogLanes then. */
        private java.util.function.BooleanSupplier backlog;
        private int backlogLanes;

        private Writer(TraceStore store, DuckDBConnection c, int host, int n, int capacity) throws SQLException {
            this.store = store;
            this.c = c;
            this.host = host;
            maxLanes = Math.max(1, n);
            this.capacity = capacity;
            events = new Events(capacity);
            events.host = host;
            c.setAutoCommit(false);
            addLane(c);
        }

        /** Up to lanes lanes (never fewer than before) while the backlog says rows wait. */
        void backlog(java.util.function.BooleanSupplier waiting, int lanes) {
            backlog = waiting;
            backlogLanes = lanes;
        }

        /** One more lane, on the connection given (a new one if null); it goes last in the turn. */
        private Lane addLane(DuckDBConnection on) throws SQLException {
            if (on == null) {
                on = c.duplicate();
                try {
                    on.setAutoCommit(false);
                } catch (SQLException e) {
                    on.close();
                    throw e;
                }
            }
            Events spare = new Events(capacity);
            spare.host = host;
            Lane lane = new Lane(on, spare);
            lanes.add(lane);
            return lane;
        }

        private void closeLanes() {
            for (Lane lane : lanes) {
                SQLException e = lane.stop();
                if (e != null && failure == null) failure = e;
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
            // The smaller tables' rows alone: the connection's thread goes on filling the events
            // batch it holds, which must stay the writer's until that thread hands it over.
            if (smallRows >= SMALL_ROWS) insert(false, true);
        }

        /** A row of objects. */
        void object(long id, String className, int length, String text) throws SQLException {
            if (objects == null) objects = new Objects(host);
            boolean room = objects.add(id, className, length, text);
            staged();
            if (!room) insert(false, true);
        }

        /** Stages the rows of methods and lines for a method id the trace uses, once per database. */
        void method(int id) throws SQLException {
            // Seen by this writer: most ids are, on every event.
            if (id > 0 && id < SEEN_IDS) {
                int word = id >>> 6;
                if (word >= seen.length) seen = java.util.Arrays.copyOf(seen, Math.max(word + 1, 2 * seen.length));
                if ((seen[word] & (1L << id)) != 0) return;
                seen[word] |= 1L << id;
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
            row("methods", id, m.className.replace('/', '.'), m.name, m.desc, store.structure.isStatic(id),
                    first < 0 ? null : first);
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
            insert(true, true);
            java.util.concurrent.CompletableFuture<?>[] done = new java.util.concurrent.CompletableFuture<?>[lanes.size()];
            for (int i = 0; i < done.length; i++) done[i] = lanes.get(i).commit();
            for (java.util.concurrent.CompletableFuture<?> d : done) awaitCommit(d);
            try {
                // After the lanes' commits: a row inserted in any lane is seen by lane 0's next transaction.
                // Lane 0's thread is idle now (its statement ended with the commit), so c is free here.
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

        private void awaitCommit(java.util.concurrent.CompletableFuture<?> done) throws SQLException {
            try {
                done.get();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                failed(new SQLException("interrupted while writing the trace database"));
            } catch (java.util.concurrent.ExecutionException e) {
                Throwable cause = e.getCause();
                failed(cause instanceof SQLException ? (SQLException) cause : new SQLException(cause));
            }
            if (failure != null) throw failure;
        }

        /**
         * Hands the events batch to the next lane, which puts it into the database in its open
         * transaction once done with what it had before; `events` is then an empty batch (the
         * lane's spare, once the lane has taken in its batch before). The rows of the other
         * tables wait for the commit (or their bound): handed with every batch, they ended the
         * lane's statement at each one, and went in a few hundred at a time.
         */
        void insert() throws SQLException {
            insert(true, false);
        }

        private void insert(boolean withEvents, boolean withSmall) throws SQLException {
            if (failure != null) throw failure;
            boolean handEvents = withEvents && events.rows > 0;
            boolean handObjects = withSmall && objects != null && objects.rows > 0;
            boolean handSmall = withSmall && smallRows > 0;
            if (!handEvents && !handSmall && !handObjects) return;
            Lane lane = lanes.get(nextLane);
            int most = backlog != null && lanes.size() < backlogLanes && backlog.getAsBoolean()
                    ? backlogLanes : maxLanes;
            if (handEvents && !lane.idle() && lanes.size() < most) {
                // Every lane is still taking in its batch before: one more, so that batches go in
                // side by side as fast as they come.
                lane = addLane(null);
                nextLane = lanes.size() - 1;
            }
            nextLane = (nextLane + 1) % lanes.size();
            if (handSmall) {
                lane.hand(small);
                small = new java.util.LinkedHashMap<>();
                smallRows = 0;
            }
            if (handObjects) {
                lane.hand(objects);
                objects = null;
            }
            if (handEvents) {
                lane.hand(events);
                try {
                    events = lane.spare();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    failed(new SQLException("interrupted while writing the trace database"));
                    throw failure;
                }
            }
            SQLException f = lane.failure;
            if (f != null) {
                failed(f);
                throw f;
            }
        }

        /** The writer writes nothing more; what its lanes had not committed is rolled back as they close. */
        void failed(SQLException e) {
            if (failure == null) failure = e;
        }

        SQLException failure() {
            return failure;
        }

        static void append(DuckDBAppender a, Object v) throws SQLException {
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
