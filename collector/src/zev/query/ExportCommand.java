package zev.query;

import java.io.BufferedWriter;
import java.io.IOException;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import zev.collector.Summary;

/**
 * zev export TRACE --format parquet|collapsed|chrome [--out PATH] [--host N] [--by time|calls]:
 * parquet: a directory with one file per table (NAME-parquet beside the trace by default);
 * collapsed: folded stacks, one line per call path, valued by its own time in nanoseconds or by
 * its calls (--by); chrome: the trace-event JSON of every call (B and E events, pid the host, tid
 * the thread). collapsed and chrome go to standard output unless --out names a file.
 */
public final class ExportCommand implements Main.Command {
    @Override
    public int run(String[] args) throws Exception {
        ReportArgs a = ReportArgs.parse("export", args, Set.of("--format", "--out", "--host", "--by"), Set.of());
        String format = a.value("--format");
        if (format == null) throw a.usage("--format parquet|collapsed|chrome is needed");
        if (!List.of("parquet", "collapsed", "chrome").contains(format)) {
            throw a.usage("unknown format '" + format + "' (parquet, collapsed or chrome)");
        }
        String by = a.value("--by") == null ? "time" : a.value("--by");
        if (!by.equals("time") && !by.equals("calls")) throw a.usage("--by is time or calls, not '" + by + "'");
        if (a.value("--by") != null && !format.equals("collapsed")) throw a.usage("--by is for --format collapsed");
        Path db = TraceDb.resolve(a.trace);
        try (Connection c = a.open()) {
            List<Integer> hosts = a.hosts(c);
            if (format.equals("parquet")) {
                Path dir = Path.of(a.value("--out") != null ? a.value("--out") : stem(db) + "-parquet");
                parquet(c, a.value("--host") == null ? null : hosts.get(0), dir);
                System.out.println(dir.toAbsolutePath());
                return 0;
            }
            String out = a.value("--out");
            try (Writer w = out == null
                    ? new BufferedWriter(new OutputStreamWriter(System.out, StandardCharsets.UTF_8), 1 << 16)
                    : Files.newBufferedWriter(Path.of(out), StandardCharsets.UTF_8)) {
                if (format.equals("collapsed")) {
                    for (int host : hosts) Summary.writeCollapsed(c, host, by.equals("calls"), hosts.size() > 1, w);
                } else {
                    chrome(c, hosts, w);
                }
            } catch (IOException e) {
                throw new Main.Failure("export: cannot write " + (out == null ? "the output" : out) + ": "
                        + Main.oneLine(String.valueOf(e.getMessage())));
            }
        }
        return 0;
    }

    private static String stem(Path db) {
        String s = db.toString();
        return s.endsWith(".duckdb") ? s.substring(0, s.length() - ".duckdb".length()) : s;
    }

    /** Every table of the trace as DIR/TABLE.parquet; with a host, only its rows of the per-host tables. */
    static void parquet(Connection c, Integer host, Path dir) throws SQLException, Main.Failure {
        try {
            Files.createDirectories(dir);
        } catch (IOException e) {
            throw new Main.Failure("export: cannot make the directory " + dir + ": " + Main.oneLine(e.getMessage()));
        }
        List<String> tables = new ArrayList<>();
        Map<String, Boolean> perHost = new HashMap<>();
        try (Statement s = c.createStatement(); ResultSet r = s.executeQuery("SELECT t.table_name,"
                + " EXISTS (SELECT 1 FROM information_schema.columns k WHERE k.table_schema = t.table_schema"
                + " AND k.table_name = t.table_name AND k.column_name = 'host')"
                + " FROM information_schema.tables t WHERE t.table_schema = 'main' AND t.table_type = 'BASE TABLE'"
                + " ORDER BY t.table_name")) {
            while (r.next()) {
                tables.add(r.getString(1));
                perHost.put(r.getString(1), r.getBoolean(2));
            }
        }
        try (Statement s = c.createStatement()) {
            for (String t : tables) {
                Path file = dir.resolve(t + ".parquet");
                String name = "\"" + t.replace("\"", "\"\"") + "\"";
                String rows = host != null && perHost.get(t) ? "(SELECT * FROM " + name + " WHERE host = " + host + ")"
                        : name;
                s.execute("COPY " + rows + " TO '" + file.toAbsolutePath().toString().replace("'", "''")
                        + "' (FORMAT parquet)");
            }
        }
    }

    /**
     * Calls as B and E events, thread by thread in their order, closed as the summary closes them:
     * an exit past frames left open by an exception closes those too, an exit with no open frame of
     * its method is dropped, and what a thread leaves open ends at its last event. Exceptions are
     * instant events. Times in microseconds from the host's first event.
     */
    static void chrome(Connection c, List<Integer> hosts, Writer w) throws SQLException, IOException {
        Map<Integer, String> names = new HashMap<>();
        try (Statement s = c.createStatement();
                ResultSet r = s.executeQuery("SELECT method, class, name, descriptor FROM methods")) {
            while (r.next()) {
                names.put(r.getInt(1), Summary.json(Summary.pretty(r.getString(2), r.getString(3), r.getString(4))));
            }
        }
        w.write("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n");
        boolean[] first = {true};
        for (int host : hosts) {
            try (PreparedStatement ps = c.prepareStatement("SELECT client FROM runs WHERE host = ?")) {
                ps.setInt(1, host);
                try (ResultSet r = ps.executeQuery()) {
                    if (r.next()) {
                        meta(w, first, "process_name", host, null, r.getString(1) + " (host " + host + ")");
                    }
                }
            }
            try (PreparedStatement ps = c.prepareStatement("SELECT thread, name FROM threads WHERE host = ? ORDER BY thread")) {
                ps.setInt(1, host);
                try (ResultSet r = ps.executeQuery()) {
                    while (r.next()) meta(w, first, "thread_name", host, r.getInt(1), r.getString(2));
                }
            }
            long base = 0;
            try (PreparedStatement ps = c.prepareStatement("SELECT min(time) FROM events WHERE host = ?")) {
                ps.setInt(1, host);
                try (ResultSet r = ps.executeQuery()) {
                    if (r.next()) base = r.getLong(1);
                }
            }
            String sql = "SELECT e.thread, e.kind, e.method, e.time, x.class FROM events e LEFT JOIN exceptions x"
                    + " ON e.kind = 4 AND x.host = e.host AND x.thread = e.thread AND x.seq = e.seq"
                    + " WHERE e.host = ? AND e.kind BETWEEN 1 AND 4 ORDER BY e.thread, e.seq";
            try (PreparedStatement ps = c.prepareStatement(sql)) {
                ps.setInt(1, host);
                try (ResultSet r = ps.executeQuery()) {
                    calls(r, names, host, base, w, first);
                }
            }
        }
        w.write("\n]}\n");
    }

    private static void calls(ResultSet r, Map<Integer, String> names, int host, long base, Writer w, boolean[] first)
            throws SQLException, IOException {
        int[] stack = new int[64];
        int depth = 0;
        int thread = 0;
        boolean any = false;
        long last = Long.MIN_VALUE;
        String pid = Integer.toString(host);
        String tid = "";
        while (r.next()) {
            int t = r.getInt(1);
            if (!any || t != thread) {
                if (any) depth = closeAll(w, pid, tid, depth, last, base, first);
                any = true;
                thread = t;
                tid = Integer.toString(t);
                last = Long.MIN_VALUE;
            }
            int kind = r.getInt(2);
            int m = r.getInt(3);
            // Time never runs backwards on one thread: the viewers want their events in order.
            long time = Math.max(r.getLong(4), last);
            last = time;
            if (kind == 1) {
                if (depth == stack.length) stack = Arrays.copyOf(stack, depth * 2);
                stack[depth++] = m;
                event(w, first, "B", pid, tid, time - base);
                w.write(",\"name\":");
                String name = names.get(m);
                w.write(name == null ? "\"method #" + m + "\"" : name);
                w.write('}');
            } else if (kind == 4) {
                event(w, first, "i", pid, tid, time - base);
                String cls = r.getString(5);
                w.write(",\"s\":\"t\",\"cat\":\"exception\",\"name\":");
                w.write(Summary.json(cls == null ? "exception" : cls));
                w.write('}');
            } else {
                int at = depth - 1;
                while (at >= 0 && stack[at] != m) at--;
                if (at < 0) continue;
                while (depth > at) {
                    depth--;
                    event(w, first, "E", pid, tid, time - base);
                    w.write('}');
                }
            }
        }
        if (any) closeAll(w, pid, tid, depth, last, base, first);
    }

    private static int closeAll(Writer w, String pid, String tid, int depth, long last, long base, boolean[] first)
            throws IOException {
        for (; depth > 0; depth--) {
            event(w, first, "E", pid, tid, last - base);
            w.write('}');
        }
        return 0;
    }

    /** An event's opening, left open for its name and arguments. */
    private static void event(Writer w, boolean[] first, String ph, String pid, String tid, long nanos)
            throws IOException {
        if (!first[0]) w.write(",\n");
        first[0] = false;
        w.write("{\"ph\":\"");
        w.write(ph);
        w.write("\",\"pid\":");
        w.write(pid);
        w.write(",\"tid\":");
        w.write(tid);
        w.write(",\"ts\":");
        if (nanos < 0) {
            w.write('-');
            nanos = -nanos;
        }
        w.write(Long.toString(nanos / 1000));
        long frac = nanos % 1000;
        if (frac != 0) {
            w.write('.');
            w.write((char) ('0' + frac / 100));
            w.write((char) ('0' + frac / 10 % 10));
            w.write((char) ('0' + frac % 10));
        }
    }

    private static void meta(Writer w, boolean[] first, String what, int host, Integer thread, String name)
            throws IOException {
        if (!first[0]) w.write(",\n");
        first[0] = false;
        w.write("{\"ph\":\"M\",\"name\":\"" + what + "\",\"pid\":" + host
                + (thread == null ? "" : ",\"tid\":" + thread) + ",\"args\":{\"name\":" + Summary.json(name) + "}}");
    }
}
