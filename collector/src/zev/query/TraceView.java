package zev.query;

import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.util.ArrayList;
import java.util.Collection;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import org.duckdb.DuckDBConnection;

/**
 * The trace as the page's API reads it: one connection per serving thread (duplicates of one
 * read-only database), bound parameters only, and what does not change while a trace is served
 * (its hosts, each thread's time range, method names) read once.
 */
final class TraceView implements AutoCloseable {
    private final Connection base;
    final String name;
    private final List<Connection> opened = new ArrayList<>();
    private final ThreadLocal<Connection> connection = new ThreadLocal<>();
    private volatile Map<Integer, Boolean> hosts;
    private final Map<Integer, HostInfo> hostInfo = new ConcurrentHashMap<>();
    private final Map<Integer, MethodName> methodNames = new ConcurrentHashMap<>();

    /** A thread of a host: its name and what its events span. */
    static final class ThreadInfo {
        final int thread;
        final String name;
        final long first;
        final long last;
        final int maxDepth;
        /** Its rows of events, arg rows included (they take seqs); args: those arg rows. */
        final long events;
        long args;
        /** Calls entered at each depth over the whole thread, depths past Timeline.LIMIT as one. */
        final java.util.TreeMap<Integer, Long> entered;

        ThreadInfo(int thread, String name, long first, long last, int maxDepth, long events,
                java.util.TreeMap<Integer, Long> entered) {
            this.thread = thread;
            this.name = name;
            this.first = first;
            this.last = last;
            this.maxDepth = maxDepth;
            this.events = events;
            this.entered = entered;
        }
    }

    /** A host's threads and its time origin: the API's times are nanoseconds from its first event. */
    static final class HostInfo {
        final long origin;
        final long end;
        final Map<Integer, ThreadInfo> threads;
        final boolean hasCallPaths;

        HostInfo(long origin, long end, Map<Integer, ThreadInfo> threads, boolean hasCallPaths) {
            this.origin = origin;
            this.end = end;
            this.threads = threads;
            this.hasCallPaths = hasCallPaths;
        }
    }

    /** demo.Parser, parse, (Ljava/lang/String;)I. */
    static final class MethodName {
        final String cls;
        final String name;
        final String descriptor;
        final boolean isStatic;
        final Integer line;

        MethodName(String cls, String name, String descriptor, boolean isStatic, Integer line) {
            this.cls = cls;
            this.name = name;
            this.descriptor = descriptor;
            this.isStatic = isStatic;
            this.line = line;
        }

        String full() {
            return cls + "." + name;
        }

        /** Parser.parse */
        String shortName() {
            return Values.simple(cls) + "." + name;
        }
    }

    /** An object's row: class, length, text. */
    static final class ObjectRow {
        final String cls;
        final Integer length;
        final String text;

        ObjectRow(String cls, Integer length, String text) {
            this.cls = cls;
            this.length = length;
            this.text = text;
        }
    }

    TraceView(Connection base, String name) {
        this.base = base;
        this.name = name;
    }

    /** The rows of a query with its parameters bound, each row's columns as JDBC gives them. */
    List<Object[]> rows(String sql, Object... params) throws SQLException {
        try (PreparedStatement st = connection().prepareStatement(sql)) {
            for (int i = 0; i < params.length; i++) st.setObject(i + 1, params[i]);
            try (ResultSet rs = st.executeQuery()) {
                int n = rs.getMetaData().getColumnCount();
                List<Object[]> out = new ArrayList<>();
                while (rs.next()) {
                    Object[] row = new Object[n];
                    for (int i = 0; i < n; i++) row[i] = rs.getObject(i + 1);
                    out.add(row);
                }
                return out;
            }
        }
    }

    /** A statement of the serving thread's connection, for results read as a stream. */
    PreparedStatement prepare(String sql) throws SQLException {
        return connection().prepareStatement(sql);
    }

    private Connection connection() throws SQLException {
        Connection c = connection.get();
        if (c == null) {
            synchronized (opened) {
                c = base.unwrap(DuckDBConnection.class).duplicate();
                opened.add(c);
            }
            connection.set(c);
        }
        return c;
    }

    /** "?, ?, ?" for n values (at least one: an empty list matches nothing through a NULL). */
    static String marks(int n) {
        if (n == 0) return "NULL";
        StringBuilder sb = new StringBuilder("?");
        for (int i = 1; i < n; i++) sb.append(", ?");
        return sb.toString();
    }

    static Object[] concat(Object[] head, Collection<?> tail) {
        Object[] out = new Object[head.length + tail.size()];
        System.arraycopy(head, 0, out, 0, head.length);
        int i = head.length;
        for (Object o : tail) out[i++] = o;
        return out;
    }

    static Long asLong(Object o) {
        return o == null ? null : ((Number) o).longValue();
    }

    static Integer asInt(Object o) {
        return o == null ? null : ((Number) o).intValue();
    }

    static Double asDouble(Object o) {
        return o == null ? null : ((Number) o).doubleValue();
    }

    static String asString(Object o) {
        return o == null ? null : o.toString();
    }

    Map<Integer, Boolean> hosts() throws SQLException {
        Map<Integer, Boolean> h = hosts;
        if (h == null) {
            h = new LinkedHashMap<>();
            for (Object[] r : rows("SELECT host FROM runs UNION SELECT host FROM threads ORDER BY host")) {
                h.put(asInt(r[0]), true);
            }
            hosts = h;
        }
        return h;
    }

    int host(Params p) throws PageServer.ApiError, SQLException {
        int host = p.integer("host", Integer.MIN_VALUE, Integer.MAX_VALUE);
        if (!hosts().containsKey(host)) throw new PageServer.ApiError(404, "no host " + host + " in this trace");
        return host;
    }

    ThreadInfo thread(int host, Params p) throws PageServer.ApiError, SQLException {
        int thread = p.integer("thread", Integer.MIN_VALUE, Integer.MAX_VALUE);
        ThreadInfo t = info(host).threads.get(thread);
        if (t == null) throw new PageServer.ApiError(404, "no thread " + thread + " on host " + host);
        return t;
    }

    HostInfo info(int host) throws SQLException {
        HostInfo h = hostInfo.get(host);
        if (h != null) return h;
        // One pass over the host's events, once: every later window starts from these ranges.
        Map<Integer, String> names = new HashMap<>();
        for (Object[] r : rows("SELECT thread, name FROM threads WHERE host = ?", host)) names.put(asInt(r[0]), asString(r[1]));
        Map<Integer, ThreadInfo> threads = new LinkedHashMap<>();
        long origin = Long.MAX_VALUE, end = Long.MIN_VALUE;
        // Per depth too, for the timeline of a whole thread: no depth past LIMIT + 1 is needed to
        // tell how deep its exact part goes, so deeper ones count as that one.
        Map<Integer, long[]> sums = new LinkedHashMap<>();
        Map<Integer, java.util.TreeMap<Integer, Long>> entered = new HashMap<>();
        for (Object[] r : rows("SELECT thread, least(depth, ?) AS d, min(time), max(time), max(depth), count(*), "
                + "count(*) FILTER (WHERE kind = 1), count(*) FILTER (WHERE kind = 5) FROM events WHERE host = ?"
                + " GROUP BY thread, d ORDER BY thread, d",
                Timeline.LIMIT + 1, host)) {
            int t = asInt(r[0]);
            long[] sum = sums.computeIfAbsent(t, k -> new long[] {Long.MAX_VALUE, Long.MIN_VALUE, 0, 0, 0});
            sum[0] = Math.min(sum[0], asLong(r[2]));
            sum[1] = Math.max(sum[1], asLong(r[3]));
            if (r[4] != null) sum[2] = Math.max(sum[2], asInt(r[4]));
            sum[3] += asLong(r[5]);
            sum[4] += asLong(r[7]);
            long n = asLong(r[6]);
            if (r[1] != null && n > 0) entered.computeIfAbsent(t, k -> new java.util.TreeMap<>()).put(asInt(r[1]), n);
        }
        for (Map.Entry<Integer, long[]> e : sums.entrySet()) {
            int t = e.getKey();
            long[] sum = e.getValue();
            ThreadInfo ti = new ThreadInfo(t, names.getOrDefault(t, "thread " + t), sum[0], sum[1], (int) sum[2], sum[3],
                    entered.getOrDefault(t, new java.util.TreeMap<>()));
            ti.args = sum[4];
            threads.put(t, ti);
            origin = Math.min(origin, ti.first);
            end = Math.max(end, ti.last);
        }
        for (Map.Entry<Integer, String> e : names.entrySet()) {
            threads.putIfAbsent(e.getKey(), new ThreadInfo(e.getKey(), e.getValue(), 0, 0, 0, 0, new java.util.TreeMap<>()));
        }
        if (origin == Long.MAX_VALUE) origin = end = 0;
        boolean callPaths = !rows("SELECT 1 FROM call_paths WHERE host = ? LIMIT 1", host).isEmpty();
        h = new HostInfo(origin, end, threads, callPaths);
        hostInfo.put(host, h);
        return h;
    }

    /** Names of the methods with these ids; an id the trace does not describe is left out. */
    Map<Integer, MethodName> methods(Collection<Integer> ids) throws SQLException {
        List<Integer> missing = new ArrayList<>();
        for (Integer id : ids) if (id != null && !methodNames.containsKey(id) && !missing.contains(id)) missing.add(id);
        for (int from = 0; from < missing.size(); from += 500) {
            List<Integer> part = missing.subList(from, Math.min(missing.size(), from + 500));
            for (Object[] r : rows("SELECT method, class, name, descriptor, static, line FROM methods WHERE method IN ("
                    + marks(part.size()) + ")", part.toArray())) {
                methodNames.put(asInt(r[0]), new MethodName(asString(r[1]), asString(r[2]), asString(r[3]),
                        Boolean.TRUE.equals(r[4]), asInt(r[5])));
            }
        }
        Map<Integer, MethodName> out = new HashMap<>();
        for (Integer id : ids) {
            MethodName m = id == null ? null : methodNames.get(id);
            if (m != null) out.put(id, m);
        }
        return out;
    }

    String methodLabel(Map<Integer, MethodName> names, Integer id) {
        MethodName m = id == null ? null : names.get(id);
        return m != null ? m.full() : id == null ? "?" : "method " + id;
    }

    Map<Long, ObjectRow> objects(int host, Collection<Long> ids) throws SQLException {
        List<Long> distinct = new ArrayList<>(new java.util.LinkedHashSet<>(ids));
        distinct.remove(null);
        Map<Long, ObjectRow> out = new HashMap<>();
        for (int from = 0; from < distinct.size(); from += 500) {
            List<Long> part = distinct.subList(from, Math.min(distinct.size(), from + 500));
            for (Object[] r : rows("SELECT object, class, length, text FROM objects WHERE host = ? AND object IN ("
                    + marks(part.size()) + ")", concat(new Object[] {host}, part))) {
                out.put(asLong(r[0]), new ObjectRow(asString(r[1]), asInt(r[2]), asString(r[3])));
            }
        }
        return out;
    }

    /** An object id as the page shows it (demo.Tally#30, "text", int[3]#5), or null for none. */
    static String object(Long id, Map<Long, ObjectRow> objects) {
        if (id == null) return null;
        ObjectRow o = objects.get(id);
        return o == null ? Values.object(id, null, null, null) : Values.object(id, o.cls, o.length, o.text);
    }

    /** A recorded value (vkind, vlong, vdouble) as the page shows it. */
    static String value(String vkind, Long vlong, Double vdouble, Map<Long, ObjectRow> objects) {
        if ("L".equals(vkind) && vlong != null) return object(vlong, objects);
        return Values.render(vkind, vlong, vdouble, null, null, null);
    }

    @Override
    public void close() {
        synchronized (opened) {
            for (Connection c : opened) {
                try {
                    c.close();
                } catch (SQLException e) {
                    // Closing at exit: nothing is left to tell.
                }
            }
            opened.clear();
        }
        try {
            base.close();
        } catch (SQLException e) {
            // As above.
        }
    }
}
