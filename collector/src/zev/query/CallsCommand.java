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
            ObjectRows objects = fillArguments(db, calls);
            fillCallers(db, calls);
            fillExceptions(db, calls);
            print(objects, calls, methods.size() > 1, all, names, a.flag("json"), total[0] - calls.size());
        }
        return 0;
    }

    /** The calls, one row each, out of every event of the methods (their enters, exits and arguments). */
    static List<Call> find(Connection db, List<MethodNames.Member> methods, Integer host, List<int[]> threads, Where where,
            long limit, long[] total) throws SQLException {
        List<Object> params = new ArrayList<>();
        StringBuilder r = new StringBuilder("SELECT host, thread, seq, kind, slot, time, object, vkind, vlong, vdouble, frame, method FROM events WHERE method IN (");
        for (int i = 0; i < methods.size(); i++) {
            r.append(i == 0 ? "?" : ", ?");
            params.add(methods.get(i).id);
        }
        boolean args = where != null && !where.args().isEmpty();
        r.append(args ? ") AND kind IN (1, 2, 3, 5)" : ") AND kind IN (1, 2, 3)");
        if (host != null) {
            r.append(" AND host = ?");
            params.add(host);
        }
        if (threads != null) {
            r.append(" AND (");
            for (int i = 0; i < threads.size(); i++) {
                r.append(i == 0 ? "" : " OR ").append("(host = ? AND thread = ?)");
                params.add(threads.get(i)[0]);
                params.add(threads.get(i)[1]);
            }
            r.append(')');
        }
        StringBuilder c = new StringBuilder("SELECT host, thread, CASE WHEN kind = 1 THEN seq ELSE frame END AS call,"
                + " max(method) FILTER (WHERE kind = 1) AS method, max(time) FILTER (WHERE kind = 1) AS t0,"
                + " max(time) FILTER (WHERE kind IN (2, 3)) AS t1, max(seq) FILTER (WHERE kind IN (2, 3)) AS xseq,"
                + " max(kind) FILTER (WHERE kind IN (2, 3)) AS ending, max(object) FILTER (WHERE kind = 1) AS receiver,"
                + " max(frame) FILTER (WHERE kind = 1) AS caller, max(vkind) FILTER (WHERE kind = 2) AS rk,"
                + " max(vlong) FILTER (WHERE kind = 2) AS rl, max(vdouble) FILTER (WHERE kind = 2) AS rd,"
                + " max(object) FILTER (WHERE kind = 3) AS thrown");
        if (args) {
            for (int i : where.args()) {
                c.append(", max(vkind) FILTER (WHERE kind = 5 AND slot = ").append(i).append(") AS a").append(i).append('k');
                c.append(", max(vlong) FILTER (WHERE kind = 5 AND slot = ").append(i).append(") AS a").append(i).append('l');
                c.append(", max(vdouble) FILTER (WHERE kind = 5 AND slot = ").append(i).append(") AS a").append(i).append('d');
            }
        }
        c.append(" FROM r GROUP BY ALL");
        StringBuilder sql = new StringBuilder("WITH r AS (").append(r).append("), c AS (").append(c)
                .append("), m AS (SELECT * FROM c WHERE t0 IS NOT NULL");
        if (where != null) {
            sql.append(" AND ").append(where.sql());
            params.addAll(where.params());
        }
        sql.append(") SELECT host, thread, call, method, t0, t1, xseq, ending, receiver, caller, rk, rl, rd, thrown,"
                + " (SELECT count(*) FROM m) FROM m ORDER BY host, t0, thread, call");
        if (limit > 0) {
            sql.append(" LIMIT ?");
            params.add(limit);
        }
        List<Call> calls = new ArrayList<>();
        try (PreparedStatement ps = db.prepareStatement(sql.toString())) {
            for (int i = 0; i < params.size(); i++) ps.setObject(i + 1, params.get(i));
            try (ResultSet rs = ps.executeQuery()) {
                while (rs.next()) {
                    Call k = new Call();
                    k.host = rs.getInt(1);
                    k.thread = rs.getInt(2);
                    k.seq = rs.getLong(3);
                    k.method = rs.getInt(4);
                    k.t0 = longOrNull(rs, 5);
                    k.t1 = longOrNull(rs, 6);
                    k.exitSeq = longOrNull(rs, 7);
                    Object e = rs.getObject(8);
                    k.ending = e == null ? null : ((Number) e).intValue();
                    k.receiver = longOrNull(rs, 9);
                    k.caller = longOrNull(rs, 10);
                    k.rk = rs.getString(11);
                    k.rl = longOrNull(rs, 12);
                    Object d = rs.getObject(13);
                    k.rd = d == null ? null : ((Number) d).doubleValue();
                    k.thrown = longOrNull(rs, 14);
                    total[0] = rs.getLong(15);
                    calls.add(k);
                }
            }
        }
        return calls;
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

    /**
     * The page's arguments. An argument row follows its enter (seq after the call's, by at most
     * 256 slots): the seq range lets the scan skip row groups by their zone maps.
     */
    static ObjectRows fillArguments(Connection db, List<Call> calls) throws SQLException {
        ObjectRows objects = new ObjectRows(db);
        Map<Call, TreeMap<Integer, Object[]>> raw = new HashMap<>();
        for (List<Call> group : byThread(calls).values()) {
            for (int from = 0; from < group.size(); from += 500) {
                List<Call> part = group.subList(from, Math.min(group.size(), from + 500));
                long lo = Long.MAX_VALUE, hi = Long.MIN_VALUE;
                Map<Long, Call> bySeq = new HashMap<>();
                for (Call c : part) {
                    lo = Math.min(lo, c.seq);
                    hi = Math.max(hi, c.seq);
                    bySeq.put(c.seq, c);
                }
                try (PreparedStatement ps = db.prepareStatement("SELECT frame, slot, vkind, vlong, vdouble FROM events"
                        + " WHERE host = ? AND thread = ? AND seq BETWEEN ? AND ? AND kind = 5 AND frame IN ("
                        + ObjectRows.placeholders(bySeq.size()) + ")")) {
                    int p = 1;
                    ps.setInt(p++, part.get(0).host);
                    ps.setInt(p++, part.get(0).thread);
                    ps.setLong(p++, lo + 1);
                    ps.setLong(p++, hi + 257);
                    for (Long seq : bySeq.keySet()) ps.setLong(p++, seq);
                    try (ResultSet rs = ps.executeQuery()) {
                        while (rs.next()) {
                            Call c = bySeq.get(rs.getLong(1));
                            Object d = rs.getObject(5);
                            Object[] v = {rs.getString(3), longOrNull(rs, 4), d == null ? null : ((Number) d).doubleValue()};
                            raw.computeIfAbsent(c, k -> new TreeMap<>()).put(rs.getInt(2), v);
                            objects.ask(c.host, (String) v[0], (Long) v[1]);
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

    /** The method of each call's caller: one lookup of the enters the page names. */
    static void fillCallers(Connection db, List<Call> calls) throws SQLException {
        for (List<Call> group : byThread(calls).values()) {
            Map<Long, List<Call>> byCaller = new TreeMap<>();
            for (Call c : group) if (c.caller != null) byCaller.computeIfAbsent(c.caller, k -> new ArrayList<>()).add(c);
            List<Long> seqs = new ArrayList<>(byCaller.keySet());
            for (int from = 0; from < seqs.size(); from += 500) {
                List<Long> part = seqs.subList(from, Math.min(seqs.size(), from + 500));
                try (PreparedStatement ps = db.prepareStatement("SELECT seq, method FROM events WHERE host = ? AND thread = ?"
                        + " AND seq BETWEEN ? AND ? AND kind = 1 AND seq IN (" + ObjectRows.placeholders(part.size()) + ")")) {
                    int p = 1;
                    ps.setInt(p++, group.get(0).host);
                    ps.setInt(p++, group.get(0).thread);
                    ps.setLong(p++, part.get(0));
                    ps.setLong(p++, part.get(part.size() - 1));
                    for (Long s : part) ps.setLong(p++, s);
                    try (ResultSet rs = ps.executeQuery()) {
                        while (rs.next()) {
                            for (Call c : byCaller.get(rs.getLong(1))) c.callerMethod = rs.getInt(2);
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
