package zev.query;

import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.util.ArrayList;
import java.util.HashMap;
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
        /** The arguments as --json gives them. */
        final TreeMap<Integer, Object> argValues = new TreeMap<>();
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
            if (where != null) where.fit(db, methods);
            Integer host = Threads.host(db, NAME, a.positional.get(0), a.value("host"));
            List<int[]> threads = a.value("thread") == null ? null : Threads.named(db, a.value("thread"), host);
            long[] total = new long[1];
            List<Call> calls = find(db, methods, host, threads, where, limit, total);
            Threads names = Threads.load(db);
            Map<Integer, MethodNames.Member> all = MethodNames.allMethods(db);
            Map<Integer, MethodNames.Member> resolved = new HashMap<>();
            for (MethodNames.Member m : methods) resolved.put(m.id, m);
            ObjectRows objects = CallDetails.fill(db, calls, resolved);
            CallDetails.fillCallers(db, calls);
            CallDetails.fillExceptions(db, calls);
            print(objects, calls, methods.size() > 1, all, names, a.flag("json"), total[0] - calls.size());
            Set<Integer> hosts = new java.util.HashSet<>();
            for (Call c : calls) hosts.add(c.host);
            Losses.note(db, hosts);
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
            readCalls(db, sql, p, null, calls, total);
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
        readCalls(db, sql, params, exits, calls, total);
        return calls;
    }

    /**
     * The page of calls a query gives (host, thread, enter seq, start, exit seq, count of all):
     * whether each exit is known is given, or (null) known where the exit seq is.
     */
    private static void readCalls(Connection db, StringBuilder sql, List<Object> params, Boolean exitsKnown,
            List<Call> calls, long[] total) throws SQLException {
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
                    k.exitKnown = exitsKnown != null ? exitsKnown : k.exitSeq != null;
                    total[0] = rs.getLong(6);
                    calls.add(k);
                }
            }
        }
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

    static Long longOrNull(ResultSet rs, int column) throws SQLException {
        Object o = rs.getObject(column);
        return o == null ? null : ((Number) o).longValue();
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
            t.add(objects.renderObject(c.host, c.receiver), objects.jsonObject(c.host, c.receiver));
            t.add(String.join(", ", c.args.values()), new ArrayList<>(c.argValues.values()));
            String result;
            Object resultJson;
            if (c.ending == null) {
                result = "(no exit)";
                resultJson = Map.of("unfinished", true);
            } else if (c.ending == 3) {
                String cls = c.threw;
                if (cls == null && c.thrown != null) {
                    ObjectRows.Row row = objects.get(c.host, c.thrown);
                    if (row != null) cls = row.cls;
                }
                result = "threw " + (cls == null ? "?" : cls) + (c.message == null || c.message.isEmpty() ? "" : ": " + c.message);
                Map<String, Object> threw = new java.util.LinkedHashMap<>();
                threw.put("threw", cls);
                if (c.message != null && !c.message.isEmpty()) threw.put("message", c.message);
                if (c.thrown != null) threw.put("id", c.thrown);
                resultJson = threw;
            } else {
                result = c.rk == null ? "" : objects.render(c.host, c.rk, c.rl, c.rd);
                resultJson = objects.json(c.host, c.rk, c.rl, c.rd);
            }
            t.add(result, resultJson);
            MethodNames.Member caller = c.callerMethod == null ? null : all.get(c.callerMethod);
            t.add(caller == null ? (c.callerMethod == null ? "" : "#" + c.callerMethod) : caller.shortName(),
                    caller == null ? null : caller.cls + "." + caller.name);
            t.add(c.caller == null ? "" : EventRef.format(c.host, c.thread, c.caller),
                    c.caller == null ? null : EventRef.format(c.host, c.thread, c.caller));
        }
        t.print(System.out, json, more);
    }
}
