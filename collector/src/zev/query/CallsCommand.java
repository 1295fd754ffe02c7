package zev.query;

import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;

/** zev calls TRACE METHOD [--where EXPR] [--host N] [--thread NAME] [--limit N] [--json] */
public final class CallsCommand implements Main.Command {
    static final String NAME = "calls";

    /** One call as the page shows it. */
    static final class Call {
        int host, thread, method;
        long seq;
        Long t0, t1, exitSeq, receiver, caller, thrown, rl;
        Integer ending;
        String rk;
        Double rd;
        final TreeMap<Integer, String> args = new TreeMap<>();
        String threw, message;
        Integer callerMethod;
        /** Whether exitSeq is known: found, or known to be missing (a call the trace ends in). */
        boolean exitKnown;
    }

    @Override
    public int run(String[] argv) throws Exception {
        Args a = Args.parse(NAME, argv, Set.of("where", "host", "thread", "limit"), Set.of("json"));
        a.expect(NAME, "TRACE", "METHOD");
        long limit = a.number(NAME, "limit", 100, 0, 1_000_000_000);
        Where where = a.value("where") == null ? null : Where.compile(a.value("where"));
        try (Connection db = TraceDb.open(a.positional.get(0))) {
            List<MethodNames.Member> methods = MethodNames.methods(db, a.positional.get(1));
            Integer host = a.value("host") == null ? null : Threads.hostNumber(a.value("host"));
            List<int[]> threads = a.value("thread") == null ? null : Threads.named(db, a.value("thread"), host);
            long[] total = new long[1];
            List<Call> calls = find(db, methods, host, threads, where, limit, total);
            Threads names = Threads.load(db);
            Map<Integer, MethodNames.Member> all = MethodNames.allMethods(db);
            Map<Integer, MethodNames.Member> resolved = new HashMap<>();
            for (MethodNames.Member m : methods) resolved.put(m.id, m);
            ObjectRows objects = fill(db, calls, resolved);
            fillCallers(db, calls);
            fillExceptions(db, calls);
            print(objects, calls, methods.size() > 1, all, names, a.flag("json"), total[0] - calls.size());
        }
        return 0;
    }

    /**
     * The page of calls (host, thread, enter seq and time; the exit seq where the condition needed
     * the exits) in time order, and how many there are in all. Without a condition the page is
     * the first enters by time, host by host: the sort on time alone lets the scan skip every row
     * group whose times come after the page. With one, the calls are the groups of the methods'
     * rows by their call, gathering only the columns the condition reads.
     */
    static List<Call> find(Connection db, List<MethodNames.Member> methods, Integer host, List<int[]> threads, Where where,
            long limit, long[] total) throws SQLException {
        boolean exits = where != null && (where.uses("result") || where.uses("thrown") || where.uses("duration"));
        boolean args = where != null && !where.args().isEmpty();
        List<Object> params = new ArrayList<>();
        StringBuilder r = new StringBuilder(" FROM events e WHERE ").append(filter(methods, host, threads, params));
        r.append(" AND e.kind IN (1").append(exits ? ", 2, 3" : "").append(args ? ", 5)" : ")");
        List<Call> calls = new ArrayList<>();
        if (where == null) {
            total[0] = 0;
            try (PreparedStatement ps = db.prepareStatement("SELECT e.host, count(*)" + r + " GROUP BY e.host ORDER BY e.host")) {
                bind(ps, params);
                List<long[]> hosts = new ArrayList<>();
                try (ResultSet rs = ps.executeQuery()) {
                    while (rs.next()) hosts.add(new long[] {rs.getLong(1), rs.getLong(2)});
                }
                for (long[] h : hosts) {
                    total[0] += h[1];
                    long want = limit == 0 ? h[1] : Math.min(h[1], limit - calls.size());
                    if (want <= 0) continue;
                    try (PreparedStatement page = db.prepareStatement("SELECT e.thread, e.seq, e.time" + r
                            + " AND e.host = ? ORDER BY e.time, e.thread, e.seq LIMIT ?")) {
                        List<Object> p = new ArrayList<>(params);
                        p.add((int) h[0]);
                        p.add(want);
                        bind(page, p);
                        try (ResultSet rs = page.executeQuery()) {
                            while (rs.next()) {
                                Call k = new Call();
                                k.host = (int) h[0];
                                k.thread = rs.getInt(1);
                                k.seq = rs.getLong(2);
                                k.t0 = rs.getLong(3);
                                calls.add(k);
                            }
                        }
                    }
                }
            }
            return calls;
        }
        // Every conjunct read off single events: the calls are the intersection of the calls each
        // one finds, and only their enters are joined (for the order by time). No grouping of all
        // the methods' events by call.
        List<Where.Conjunct> conjuncts = where.conjuncts();
        boolean single = !conjuncts.isEmpty();
        for (Where.Conjunct k : conjuncts) single &= k.onEvents() != null;
        if (single) {
            StringBuilder sql = new StringBuilder("WITH ");
            List<Object> p = new ArrayList<>();
            String xseq = "NULL";
            for (int i = 0; i < conjuncts.size(); i++) {
                Where.Conjunct k = conjuncts.get(i);
                sql.append(i == 0 ? "" : ", ").append('k').append(i)
                        .append(" AS (SELECT DISTINCT e.host, e.thread, CASE WHEN e.kind = 1 THEN e.seq ELSE e.frame END AS call")
                        .append(k.readsExit() ? ", e.seq AS xseq" : "").append(" FROM events e WHERE ")
                        .append(filter(methods, host, threads, p)).append(" AND ").append(k.onEvents()).append(')');
                p.addAll(k.params());
                if (k.readsExit()) xseq = "k" + i + ".xseq";
            }
            sql.append(", m AS (SELECT k0.host, k0.thread, k0.call, ").append(xseq).append(" AS xseq FROM k0");
            for (int i = 1; i < conjuncts.size(); i++) {
                sql.append(" JOIN k").append(i).append(" ON k").append(i).append(".host = k0.host AND k").append(i)
                        .append(".thread = k0.thread AND k").append(i).append(".call = k0.call");
            }
            sql.append(") SELECT m.host, m.thread, m.call, x.time, m.xseq, (SELECT count(*) FROM m) FROM m JOIN events x")
                    .append(" ON x.host = m.host AND x.thread = m.thread AND x.seq = m.call WHERE x.kind = 1 AND ")
                    .append(filter("x", methods, host, threads, p)).append(" ORDER BY m.host, x.time, m.thread, m.call");
            if (limit > 0) {
                sql.append(" LIMIT ?");
                p.add(limit);
            }
            try (PreparedStatement ps = db.prepareStatement(sql.toString())) {
                bind(ps, p);
                try (ResultSet rs = ps.executeQuery()) {
                    while (rs.next()) {
                        Call k = new Call();
                        k.host = rs.getInt(1);
                        k.thread = rs.getInt(2);
                        k.seq = rs.getLong(3);
                        k.t0 = rs.getLong(4);
                        k.exitSeq = longOrNull(rs, 5);
                        k.exitKnown = k.exitSeq != null;
                        total[0] = rs.getLong(6);
                        calls.add(k);
                    }
                }
            }
            return calls;
        }
        StringBuilder c = new StringBuilder("SELECT e.host, e.thread, CASE WHEN e.kind = 1 THEN e.seq ELSE e.frame END AS call,"
                + " max(e.time) FILTER (WHERE e.kind = 1) AS t0");
        if (exits) {
            c.append(", max(e.seq) FILTER (WHERE e.kind IN (2, 3)) AS xseq, max(e.time) FILTER (WHERE e.kind IN (2, 3)) AS t1,"
                    + " max(e.kind) FILTER (WHERE e.kind IN (2, 3)) AS ending, max(e.object) FILTER (WHERE e.kind = 3) AS thrown,"
                    + " max(e.vkind) FILTER (WHERE e.kind = 2) AS rk, max(e.vlong) FILTER (WHERE e.kind = 2) AS rl,"
                    + " max(e.vdouble) FILTER (WHERE e.kind = 2) AS rd");
        } else {
            c.append(", NULL AS xseq");
        }
        if (where.uses("this")) c.append(", max(e.object) FILTER (WHERE e.kind = 1) AS receiver");
        for (int i : where.args()) {
            for (String[] col : new String[][] {{"vkind", "k"}, {"vlong", "l"}, {"vdouble", "d"}}) {
                c.append(", max(e.").append(col[0]).append(") FILTER (WHERE e.kind = 5 AND e.slot = ").append(i).append(") AS a")
                        .append(i).append(col[1]);
            }
        }
        // A conjunct read off single events (result > 3 off the exits, arg0 == "x" off the first
        // arguments) finds the candidate calls without grouping every event of the method by call;
        // only the candidates' events are grouped.
        Where.Conjunct narrowing = null;
        for (Where.Conjunct k : where.conjuncts()) {
            if (k.onEvents() != null) {
                narrowing = k;
                break;
            }
        }
        StringBuilder sql = new StringBuilder("WITH ");
        List<Object> all = new ArrayList<>();
        if (narrowing != null) {
            sql.append("cand AS (SELECT DISTINCT e.host, e.thread, CASE WHEN e.kind = 1 THEN e.seq ELSE e.frame END AS call")
                    .append(" FROM events e WHERE ").append(filter(methods, host, threads, all)).append(" AND ")
                    .append(narrowing.onEvents()).append("), ");
            all.addAll(narrowing.params());
            c.append(" FROM events e JOIN cand ON cand.host = e.host AND cand.thread = e.thread")
                    .append(" AND cand.call = CASE WHEN e.kind = 1 THEN e.seq ELSE e.frame END")
                    .append(r.substring(" FROM events e".length()));
        } else {
            c.append(r);
        }
        all.addAll(params);
        params = all;
        sql.append("c AS (").append(c).append(" GROUP BY ALL), m AS (SELECT * FROM c WHERE t0 IS NOT NULL AND ").append(where.sql());
        params.addAll(where.params());
        // A window count would keep every row of m for the sort; the subquery only counts them.
        sql.append(") SELECT host, thread, call, t0, xseq, (SELECT count(*) FROM m) FROM m ORDER BY host, t0, thread, call");
        if (limit > 0) {
            sql.append(" LIMIT ?");
            params.add(limit);
        }
        try (PreparedStatement ps = db.prepareStatement(sql.toString())) {
            bind(ps, params);
            try (ResultSet rs = ps.executeQuery()) {
                while (rs.next()) {
                    Call k = new Call();
                    k.host = rs.getInt(1);
                    k.thread = rs.getInt(2);
                    k.seq = rs.getLong(3);
                    k.t0 = longOrNull(rs, 4);
                    k.exitSeq = longOrNull(rs, 5);
                    k.exitKnown = exits;
                    total[0] = rs.getLong(6);
                    calls.add(k);
                }
            }
        }
        return calls;
    }

    /** The methods' rows (alias e), on the host and threads given (either may be null). */
    static String filter(List<MethodNames.Member> methods, Integer host, List<int[]> threads, List<Object> params) {
        return filter("e", methods, host, threads, params);
    }

    static String filter(String alias, List<MethodNames.Member> methods, Integer host, List<int[]> threads, List<Object> params) {
        return filterOf(methods, host, threads, params).replace("e.", alias + ".");
    }

    private static String filterOf(List<MethodNames.Member> methods, Integer host, List<int[]> threads, List<Object> params) {
        StringBuilder r = new StringBuilder("e.method IN (");
        for (int i = 0; i < methods.size(); i++) {
            r.append(i == 0 ? "?" : ", ?");
            params.add(methods.get(i).id);
        }
        r.append(')');
        if (host != null) {
            r.append(" AND e.host = ?");
            params.add(host);
        }
        if (threads != null) {
            r.append(" AND (");
            for (int i = 0; i < threads.size(); i++) {
                r.append(i == 0 ? "" : " OR ").append("(e.host = ? AND e.thread = ?)");
                params.add(threads.get(i)[0]);
                params.add(threads.get(i)[1]);
            }
            r.append(')');
        }
        return r.toString();
    }

    static void bind(PreparedStatement ps, List<Object> params) throws SQLException {
        for (int i = 0; i < params.size(); i++) ps.setObject(i + 1, params.get(i));
    }

    /**
     * The exits of calls whose exit seq is not known yet: searched in a window of seqs after each
     * enter, widened for the calls not found, up to the end of the thread. Most calls are short,
     * and a window of seqs keeps the scan to the row groups that hold it; the windows of a page's
     * calls mostly overlap, also across threads, and are merged into one lookup per host.
     */
    static void findExits(Connection db, List<Call> group) throws SQLException {
        List<Call> open = new ArrayList<>();
        for (Call c : group) if (!c.exitKnown) open.add(c);
        long window = 4096;
        while (!open.isEmpty()) {
            boolean last = window > (1L << 24);
            Rows<Call> byCall = new Rows<>();
            List<long[]> ranges = new ArrayList<>();
            List<Call> sorted = new ArrayList<>(open);
            sorted.sort((x, y) -> Long.compare(x.seq, y.seq));
            for (Call c : sorted) {
                byCall.put(c.thread, c.seq, c);
                long lo = c.seq + 1, hi = last ? Long.MAX_VALUE : c.seq + window;
                long[] prev = ranges.isEmpty() ? null : ranges.get(ranges.size() - 1);
                if (prev != null && lo <= prev[1] + 1) prev[1] = Math.max(prev[1], hi);
                else ranges.add(new long[] {lo, hi});
            }
            for (int from = 0; from < ranges.size(); from += 200) {
                List<long[]> part = ranges.subList(from, Math.min(ranges.size(), from + 200));
                StringBuilder sql = new StringBuilder("SELECT thread, seq, frame FROM events WHERE host = ? AND thread IN (")
                        .append(ObjectRows.placeholders(byCall.threads().size())).append(") AND kind IN (2, 3) AND (");
                for (int i = 0; i < part.size(); i++) sql.append(i == 0 ? "" : " OR ").append("seq BETWEEN ? AND ?");
                sql.append(')');
                try (PreparedStatement ps = db.prepareStatement(sql.toString())) {
                    int p = 1;
                    ps.setInt(p++, group.get(0).host);
                    for (int t : byCall.threads()) ps.setInt(p++, t);
                    for (long[] range : part) {
                        ps.setLong(p++, range[0]);
                        ps.setLong(p++, range[1]);
                    }
                    try (ResultSet rs = ps.executeQuery()) {
                        while (rs.next()) {
                            Call c = byCall.get(rs.getInt(1), longOrNull(rs, 3));
                            if (c != null && c.exitSeq == null) c.exitSeq = rs.getLong(2);
                        }
                    }
                }
            }
            List<Call> still = new ArrayList<>();
            for (Call c : open) {
                if (c.exitSeq != null || last) c.exitKnown = true;
                else still.add(c);
            }
            open = still;
            window *= 64;
        }
    }

    /** Values by thread and seq. */
    static final class Rows<T> {
        private final Map<Integer, Map<Long, T>> byThread = new LinkedHashMap<>();

        void put(int thread, long seq, T value) {
            byThread.computeIfAbsent(thread, t -> new HashMap<>()).put(seq, value);
        }

        T get(int thread, Long seq) {
            Map<Long, T> m = byThread.get(thread);
            return m == null || seq == null ? null : m.get(seq);
        }

        java.util.Set<Integer> threads() {
            return byThread.keySet();
        }

        /** Every seq of every thread, sorted and without repeats. */
        List<Long> seqs() {
            java.util.TreeSet<Long> all = new java.util.TreeSet<>();
            for (Map<Long, T> m : byThread.values()) all.addAll(m.keySet());
            return new ArrayList<>(all);
        }
    }

    static Long longOrNull(ResultSet rs, int column) throws SQLException {
        Object o = rs.getObject(column);
        return o == null ? null : ((Number) o).longValue();
    }

    /** Rows of the page's calls grouped by host and thread, in seq order. */
    static Map<Long, List<Call>> byThread(List<Call> calls) {
        Map<Long, List<Call>> m = new LinkedHashMap<>();
        for (Call c : calls) m.computeIfAbsent(((long) c.host << 32) | (c.thread & 0xffffffffL), k -> new ArrayList<>()).add(c);
        return m;
    }

    /** The page's calls grouped by host. */
    static Map<Integer, List<Call>> byHost(List<Call> calls) {
        Map<Integer, List<Call>> m = new LinkedHashMap<>();
        for (Call c : calls) m.computeIfAbsent(c.host, k -> new ArrayList<>()).add(c);
        return m;
    }

    /**
     * The rest of each call of the page: its enter (method, receiver, caller), its exit (time,
     * result, thrown object) and its arguments, which take the seqs right after the enter. One
     * lookup by seq per host (the threads' seqs together: the page's threads run side by side,
     * so their seqs are close), which the zone maps on seq keep to a few row groups.
     */
    static ObjectRows fill(Connection db, List<Call> calls, Map<Integer, MethodNames.Member> methods) throws SQLException {
        ObjectRows objects = new ObjectRows(db);
        Map<Call, TreeMap<Integer, Object[]>> raw = new HashMap<>();
        // The overload is known once the enter is read: until then the most arguments of any bounds the rows.
        int n = maxArguments(methods);
        for (List<Call> group : byHost(calls).values()) {
            findExits(db, group);
            Rows<Call> enters = new Rows<>();
            Rows<Call> exits = new Rows<>();
            Rows<Call> argRows = new Rows<>();
            Rows<Boolean> wanted = new Rows<>();
            for (Call c : group) {
                enters.put(c.thread, c.seq, c);
                wanted.put(c.thread, c.seq, true);
                if (c.exitSeq != null) {
                    exits.put(c.thread, c.exitSeq, c);
                    wanted.put(c.thread, c.exitSeq, true);
                }
                for (int i = 1; i <= n && (c.exitSeq == null || c.seq + i < c.exitSeq); i++) {
                    argRows.put(c.thread, c.seq + i, c);
                    wanted.put(c.thread, c.seq + i, true);
                }
            }
            int host = group.get(0).host;
            List<Long> seqs = wanted.seqs();
            for (int from = 0; from < seqs.size(); from += 1000) {
                List<Long> part = seqs.subList(from, Math.min(seqs.size(), from + 1000));
                try (PreparedStatement ps = db.prepareStatement("SELECT thread, seq, kind, method, object, slot, vkind, vlong, vdouble,"
                        + " time, frame FROM events WHERE host = ? AND thread IN (" + ObjectRows.placeholders(wanted.threads().size())
                        + ") AND seq IN (" + ObjectRows.placeholders(part.size()) + ")")) {
                    int p = 1;
                    ps.setInt(p++, host);
                    for (int t : wanted.threads()) ps.setInt(p++, t);
                    for (Long s : part) ps.setLong(p++, s);
                    try (ResultSet rs = ps.executeQuery()) {
                        while (rs.next()) {
                            int thread = rs.getInt(1);
                            long seq = rs.getLong(2);
                            int kind = rs.getInt(3);
                            Object d = rs.getObject(9);
                            Double vd = d == null ? null : ((Number) d).doubleValue();
                            Call c;
                            if (kind == 1 && (c = enters.get(thread, seq)) != null) {
                                c.method = rs.getInt(4);
                                c.receiver = longOrNull(rs, 5);
                                c.caller = longOrNull(rs, 11);
                            } else if ((kind == 2 || kind == 3) && (c = exits.get(thread, seq)) != null) {
                                c.ending = kind;
                                c.t1 = rs.getLong(10);
                                c.rk = rs.getString(7);
                                c.rl = longOrNull(rs, 8);
                                c.rd = vd;
                                if (kind == 3) c.thrown = longOrNull(rs, 5);
                            } else if (kind == 5 && (c = argRows.get(thread, seq)) != null
                                    && Long.valueOf(c.seq).equals(longOrNull(rs, 11))) {
                                Object[] v = {rs.getString(7), longOrNull(rs, 8), vd};
                                raw.computeIfAbsent(c, k -> new TreeMap<>()).put(rs.getInt(6), v);
                                objects.ask(c.host, (String) v[0], (Long) v[1]);
                            }
                        }
                    }
                }
            }
        }
        for (Call c : calls) {
            objects.ask(c.host, c.receiver);
            objects.ask(c.host, c.thrown);
            objects.ask(c.host, c.rk, c.rl);
        }
        for (Map.Entry<Call, TreeMap<Integer, Object[]>> e : raw.entrySet()) {
            Call c = e.getKey();
            for (Map.Entry<Integer, Object[]> v : e.getValue().entrySet()) {
                Object[] x = v.getValue();
                c.args.put(v.getKey(), objects.render(c.host, (String) x[0], (Long) x[1], (Double) x[2]));
            }
        }
        return objects;
    }

    private static int maxArguments(Map<Integer, MethodNames.Member> methods) {
        int n = 0;
        for (MethodNames.Member m : methods.values()) n = Math.max(n, Descriptors.argumentCount(m.descriptor));
        return n;
    }

    /** The method of each call's caller: one lookup by seq per host of the enters the page names. */
    static void fillCallers(Connection db, List<Call> calls) throws SQLException {
        for (List<Call> group : byHost(calls).values()) {
            Rows<List<Call>> byCaller = new Rows<>();
            for (Call c : group) {
                if (c.caller == null) continue;
                List<Call> l = byCaller.get(c.thread, c.caller);
                if (l == null) byCaller.put(c.thread, c.caller, l = new ArrayList<>());
                l.add(c);
            }
            List<Long> seqs = byCaller.seqs();
            for (int from = 0; from < seqs.size(); from += 1000) {
                List<Long> part = seqs.subList(from, Math.min(seqs.size(), from + 1000));
                try (PreparedStatement ps = db.prepareStatement("SELECT thread, seq, method FROM events WHERE host = ? AND thread IN ("
                        + ObjectRows.placeholders(byCaller.threads().size()) + ") AND kind = 1 AND seq IN ("
                        + ObjectRows.placeholders(part.size()) + ")")) {
                    int p = 1;
                    ps.setInt(p++, group.get(0).host);
                    for (int t : byCaller.threads()) ps.setInt(p++, t);
                    for (Long s : part) ps.setLong(p++, s);
                    try (ResultSet rs = ps.executeQuery()) {
                        while (rs.next()) {
                            List<Call> l = byCaller.get(rs.getInt(1), rs.getLong(2));
                            if (l != null) for (Call c : l) c.callerMethod = rs.getInt(3);
                        }
                    }
                }
            }
        }
    }

    /** What each exit by exception threw: the last exception recorded inside the call. */
    static void fillExceptions(Connection db, List<Call> calls) throws SQLException {
        for (List<Call> group : byThread(calls).values()) {
            long lo = Long.MAX_VALUE, hi = Long.MIN_VALUE;
            for (Call c : group) {
                if (c.ending == null || c.ending != 3) continue;
                lo = Math.min(lo, c.seq);
                hi = Math.max(hi, c.exitSeq);
            }
            if (lo > hi) continue;
            TreeMap<Long, String[]> thrown = new TreeMap<>();
            try (PreparedStatement ps = db.prepareStatement("SELECT seq, class, message FROM exceptions WHERE host = ? AND thread = ? AND seq BETWEEN ? AND ?")) {
                ps.setInt(1, group.get(0).host);
                ps.setInt(2, group.get(0).thread);
                ps.setLong(3, lo);
                ps.setLong(4, hi);
                try (ResultSet rs = ps.executeQuery()) {
                    while (rs.next()) thrown.put(rs.getLong(1), new String[] {rs.getString(2), rs.getString(3)});
                }
            }
            for (Call c : group) {
                if (c.ending == null || c.ending != 3) continue;
                Map.Entry<Long, String[]> e = thrown.floorEntry(c.exitSeq);
                if (e != null && e.getKey() > c.seq) {
                    c.threw = e.getValue()[0];
                    c.message = e.getValue()[1];
                }
            }
        }
    }

    private static void print(ObjectRows objects, List<Call> calls, boolean overloads, Map<Integer, MethodNames.Member> all,
            Threads names, boolean json, long more) throws SQLException {
        List<String> cols = new ArrayList<>(List.of("EVENT", "event", "THREAD", "thread", "START ms", "start_ms", "DURATION", "duration_ns"));
        if (overloads) cols.addAll(List.of("METHOD", "method"));
        cols.addAll(List.of("RECEIVER", "receiver", "ARGUMENTS", "arguments", "RESULT", "result", "CALLER", "caller", "CALLER EVENT", "caller_event"));
        Table t = new Table(cols.toArray(new String[0]));
        for (Call c : calls) {
            t.row();
            t.add(EventRef.format(c.host, c.thread, c.seq));
            t.add(names.name(c.host, c.thread));
            t.add(names.startMillis(c.host, c.t0), Math.round(names.millis(c.host, c.t0) * 1000) / 1000.0);
            Long d = c.t1 == null ? null : c.t1 - c.t0;
            t.add(d == null ? "" : Threads.duration(d), d);
            MethodNames.Member m = all.get(c.method);
            if (overloads) t.add(m == null ? "#" + c.method : m.name + m.descriptor, m == null ? null : m.fullName());
            String receiver = objects.renderObject(c.host, c.receiver);
            t.add(receiver, c.receiver == null ? null : receiver);
            t.add(String.join(", ", c.args.values()), new ArrayList<>(c.args.values()));
            String result;
            if (c.ending == null) {
                result = "(no exit)";
            } else if (c.ending == 3) {
                String cls = c.threw;
                if (cls == null && c.thrown != null) {
                    ObjectRows.Row row = objects.get(c.host, c.thrown);
                    if (row != null) cls = row.cls;
                }
                result = "threw " + (cls == null ? "?" : cls) + (c.message == null || c.message.isEmpty() ? "" : ": " + c.message);
            } else {
                result = c.rk == null ? "" : objects.render(c.host, c.rk, c.rl, c.rd);
            }
            t.add(result, c.ending != null && c.ending == 2 && "V".equals(c.rk) ? null : result);
            MethodNames.Member caller = c.callerMethod == null ? null : all.get(c.callerMethod);
            t.add(caller == null ? (c.callerMethod == null ? "" : "#" + c.callerMethod) : caller.shortName(),
                    caller == null ? null : caller.cls + "." + caller.name);
            t.add(c.caller == null ? "" : EventRef.format(c.host, c.thread, c.caller),
                    c.caller == null ? null : EventRef.format(c.host, c.thread, c.caller));
        }
        t.print(System.out, json, more);
    }
}
