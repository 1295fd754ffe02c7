import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.reflect.Field;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.sql.DriverManager;
import java.sql.ResultSet;
import java.sql.Statement;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.ConcurrentHashMap;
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
 * What DuckDB itself costs per row of the events table: rows of calls (a random walk, as
 * bench/tracedb's IngestBench sends) built once in memory, then inserted into a fresh database
 * through the collector's way in (a table function copying whole columns into DuckDB's vectors),
 * committed every 2^20 rows, on one thread with DuckDB's threads at 1. The CPU time of that
 * thread per row, which holds DuckDB's append, its compression of full row groups and the
 * commits; no decoding, no call tree.
 *
 *   java -cp BUILD/lib/duckdb_jdbc.jar InsertFloor.java ROUNDS ROWS VARIANT...
 *
 * A VARIANT is COLUMNS:ROWS_PER_STATEMENT[:SETTING]. COLUMNS: calls (the 8 columns a call has,
 * into the events table of 15: seven stay NULL), all (all 15 handed over, seven of them NULL),
 * table8 (a table of those 8 columns alone), one (seq alone, into the table of 15), table1 (a
 * table of seq alone). SETTING: a DuckDB setting (force_compression='uncompressed'). The variants
 * run in turn, ROUNDS times; each line gives the median and every round.
 */
public final class InsertFloor {
    private static final String[] CALL = {"host", "thread", "seq", "time", "kind", "method", "depth", "frame"};
    private static final String[] ALL = {"host", "thread", "seq", "time", "kind", "method", "site", "field",
        "object", "slot", "vkind", "vlong", "vdouble", "depth", "frame"};
    private static final String EVENTS = "CREATE TABLE events(host INTEGER, thread INTEGER, seq BIGINT,"
            + " time BIGINT, kind TINYINT, method INTEGER, site INTEGER, field INTEGER, object BIGINT, slot INTEGER,"
            + " vkind VARCHAR, vlong BIGINT, vdouble DOUBLE, depth INTEGER, frame BIGINT)";
    private static final Map<Long, Range> RANGES = new ConcurrentHashMap<>();

    private static int[] method;
    private static int[] depth;
    private static long[] seq;
    private static long[] time;
    private static long[] frame;
    private static byte[] kind;

    private record Range(String[] columns, int from, int rows) {}

    public static void main(String[] args) throws Exception {
        int rounds = Integer.parseInt(args[0]);
        int rows = Integer.parseInt(args[1]);
        walk(rows);
        Map<String, List<Double>> ns = new LinkedHashMap<>();
        Map<String, Double> bytes = new LinkedHashMap<>();
        for (int r = 0; r < rounds; r++) {
            for (int i = 2; i < args.length; i++) {
                String[] v = args[i].split(":", 3);
                double[] m = once(v[0], Integer.parseInt(v[1]), v.length > 2 ? v[2] : "", rows);
                ns.computeIfAbsent(args[i], k -> new ArrayList<>()).add(m[0]);
                bytes.put(args[i], m[1]);
            }
        }
        for (Map.Entry<String, List<Double>> e : ns.entrySet()) {
            List<Double> v = new ArrayList<>(e.getValue());
            Collections.sort(v);
            double median = v.get(v.size() / 2);
            StringBuilder all = new StringBuilder();
            for (double d : e.getValue()) all.append(all.length() == 0 ? "" : " ").append(String.format("%.0f", d));
            System.out.printf("%-40s ns/row %6.1f  M rows/cpu-s %5.2f  bytes/row %5.2f  rounds %s%n", e.getKey(),
                    median, 1e3 / median, bytes.get(e.getKey()), all);
        }
    }

    /** Thread CPU nanoseconds per row, and bytes per row of the file. */
    private static double[] once(String columns, int perStatement, String setting, int rows) throws Exception {
        String[] cols = columns.startsWith("table8") || columns.equals("calls") ? CALL
                : columns.equals("all") ? ALL : new String[] {"seq"};
        boolean ownTable = columns.startsWith("table");
        Path dir = Files.createTempDirectory("zev-floor");
        Path file = dir.resolve("floor.duckdb");
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        long cpu;
        try (DuckDBConnection c = (DuckDBConnection) DriverManager.getConnection("jdbc:duckdb:" + file)) {
            try (Statement s = c.createStatement()) {
                s.execute("SET threads = 1");
                if (!setting.isEmpty()) s.execute("SET " + setting);
                if (!ownTable) {
                    s.execute(EVENTS);
                } else {
                    StringBuilder t = new StringBuilder();
                    for (String col : cols) t.append(t.length() == 0 ? "" : ", ").append(col).append(' ').append(type(col));
                    s.execute("CREATE TABLE events(" + t + ")");
                }
            }
            DuckDBFunctions.tableFunction().withName("staged").withParameter(DuckDBColumnType.BIGINT)
                    .withFunction(new Staged()).register(c);
            c.setAutoCommit(false);
            long cpu0 = threads.getCurrentThreadCpuTime();
            long key = 0;
            int uncommitted = 0;
            try (Statement s = c.createStatement()) {
                for (int from = 0; from < rows; from += perStatement) {
                    int n = Math.min(perStatement, rows - from);
                    RANGES.put(++key, new Range(cols, from, n));
                    s.execute("INSERT INTO events(" + String.join(", ", cols) + ") SELECT * FROM staged(" + key + ")");
                    RANGES.remove(key);
                    uncommitted += n;
                    if (uncommitted >= 1 << 20) {
                        c.commit();
                        uncommitted = 0;
                    }
                }
            }
            c.commit();
            cpu = threads.getCurrentThreadCpuTime() - cpu0;
            try (Statement s = c.createStatement(); ResultSet r = s.executeQuery("SELECT count(*) FROM events")) {
                r.next();
                if (r.getLong(1) != rows) throw new IllegalStateException("rows missing: " + r.getLong(1));
            }
        }
        Path wal = Path.of(file + ".wal");
        long size = Files.size(file) + (Files.exists(wal) ? Files.size(wal) : 0);
        Files.deleteIfExists(wal);
        Files.delete(file);
        Files.delete(dir);
        return new double[] {cpu / (double) rows, size / (double) rows};
    }

    /** Calls of a random walk over 50 methods, 0 to 40 deep, with their depths and frames. */
    private static void walk(int n) {
        method = new int[n];
        depth = new int[n];
        seq = new long[n];
        time = new long[n];
        frame = new long[n];
        kind = new byte[n];
        Random random = new Random(1);
        int d = 0;
        int[] open = new int[64];
        long[] enteredAt = new long[64];
        long clock = 1_000_000;
        for (int i = 0; i < n; i++) {
            boolean enter = d == 0 || d < 40 && random.nextInt(3) != 0;
            clock += 20 + random.nextInt(30);
            seq[i] = i;
            time[i] = clock;
            if (enter) {
                open[d] = 1 + random.nextInt(50);
                frame[i] = d == 0 ? -1 : enteredAt[d - 1];
                enteredAt[d] = i;
                kind[i] = 1;
                method[i] = open[d];
                depth[i] = ++d;
            } else {
                d--;
                kind[i] = 2;
                method[i] = open[d];
                depth[i] = d + 1;
                frame[i] = enteredAt[d];
            }
        }
    }

    private static String type(String column) {
        switch (column) {
            case "seq": case "time": case "object": case "vlong": case "frame": return "BIGINT";
            case "kind": return "TINYINT";
            case "vkind": return "VARCHAR";
            case "vdouble": return "DOUBLE";
            default: return "INTEGER";
        }
    }

    private static final Field DATA = field("data");
    private static final Field VALIDITY = field("validity");

    private static Field field(String name) {
        try {
            Field f = DuckDBWritableVector.class.getDeclaredField(name);
            f.setAccessible(true);
            return f;
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException("this driver's vectors have no " + name, e);
        }
    }

    private static ByteBuffer buffer(Field f, DuckDBWritableVector v) {
        try {
            return ((ByteBuffer) f.get(v)).duplicate().clear().order(ByteOrder.nativeOrder());
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException(e);
        }
    }

    private static final class Staged implements DuckDBTableFunction<Range, int[], Object> {
        @Override
        public Range bind(DuckDBTableFunctionBindInfo info) {
            Range r = RANGES.get(info.getParameter(0).getLong());
            for (String c : r.columns()) {
                info.addResultColumn(c, c.equals("kind") ? DuckDBColumnType.TINYINT
                        : c.equals("vkind") ? DuckDBColumnType.VARCHAR : c.equals("vdouble") ? DuckDBColumnType.DOUBLE
                        : type(c).equals("BIGINT") ? DuckDBColumnType.BIGINT : DuckDBColumnType.INTEGER);
            }
            return r;
        }

        @Override
        public int[] init(DuckDBTableFunctionInitInfo info) {
            info.setMaxThreads(1);
            return new int[1];
        }

        @Override
        public long apply(DuckDBTableFunctionCallInfo info, DuckDBDataChunkWriter out) {
            Range r = info.getBindData();
            int[] at = info.getInitData();
            int n = (int) Math.min(out.capacity(), r.rows() - at[0]);
            if (n <= 0) return 0;
            int from = r.from() + at[0];
            long[] valid = new long[(n + 63) / 64];
            Arrays.fill(valid, -1L);
            long[] none = new long[valid.length];
            for (int i = 0; i < r.columns().length; i++) {
                DuckDBWritableVector v = out.vector(i);
                ByteBuffer data = buffer(DATA, v);
                long[] mask = valid;
                switch (r.columns()[i]) {
                    case "host": {
                        int[] hosts = new int[n];
                        Arrays.fill(hosts, 1);
                        data.asIntBuffer().put(hosts);
                        break;
                    }
                    case "thread": {
                        int[] ones = new int[n];
                        Arrays.fill(ones, 1);
                        data.asIntBuffer().put(ones);
                        break;
                    }
                    case "seq": data.asLongBuffer().put(seq, from, n); break;
                    case "time": data.asLongBuffer().put(time, from, n); break;
                    case "kind": data.put(kind, from, n); break;
                    case "method": data.asIntBuffer().put(method, from, n); break;
                    case "depth": data.asIntBuffer().put(depth, from, n); break;
                    case "frame":
                        data.asLongBuffer().put(frame, from, n);
                        mask = new long[valid.length];
                        for (int k = 0; k < n; k++) if (frame[from + k] >= 0) mask[k >>> 6] |= 1L << k;
                        break;
                    default: mask = none;
                }
                buffer(VALIDITY, v).asLongBuffer().put(mask);
            }
            at[0] += n;
            return n;
        }
    }
}
