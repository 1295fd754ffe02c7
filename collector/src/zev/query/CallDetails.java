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
import java.util.TreeMap;

/** The rest of a page of calls once zev calls has found them: exits, arguments, callers, what they threw. */
final class CallDetails {
    private CallDetails() {}

    /**
     * The exits of calls whose exit seq is not known yet: searched in a window of seqs after each
     * enter, widened for the calls not found, up to the end of the thread. Most calls are short,
     * and a window of seqs keeps the scan to the row groups that hold it; the windows of a page's
     * calls mostly overlap, also across threads, and are merged into one lookup per host.
     */
    static void findExits(Connection db, List<CallsCommand.Call> group) throws SQLException {
        List<CallsCommand.Call> open = new ArrayList<>();
        for (CallsCommand.Call c : group) if (!c.exitKnown) open.add(c);
        long window = 4096;
        while (!open.isEmpty()) {
            boolean last = window > (1L << 24);
            Rows<CallsCommand.Call> byCall = new Rows<>();
            List<long[]> ranges = new ArrayList<>();
            List<CallsCommand.Call> sorted = new ArrayList<>(open);
            sorted.sort((x, y) -> Long.compare(x.seq, y.seq));
            for (CallsCommand.Call c : sorted) {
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
                            CallsCommand.Call c = byCall.get(rs.getInt(1), CallsCommand.longOrNull(rs, 3));
                            if (c != null && c.exitSeq == null) c.exitSeq = rs.getLong(2);
                        }
                    }
                }
            }
            List<CallsCommand.Call> still = new ArrayList<>();
            for (CallsCommand.Call c : open) {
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

    /** Rows of the page's calls grouped by host and thread, in seq order. */
    static Map<Long, List<CallsCommand.Call>> byThread(List<CallsCommand.Call> calls) {
        Map<Long, List<CallsCommand.Call>> m = new LinkedHashMap<>();
        for (CallsCommand.Call c : calls) m.computeIfAbsent(((long) c.host << 32) | (c.thread & 0xffffffffL), k -> new ArrayList<>()).add(c);
        return m;
    }

    /** The page's calls grouped by host. */
    static Map<Integer, List<CallsCommand.Call>> byHost(List<CallsCommand.Call> calls) {
        Map<Integer, List<CallsCommand.Call>> m = new LinkedHashMap<>();
        for (CallsCommand.Call c : calls) m.computeIfAbsent(c.host, k -> new ArrayList<>()).add(c);
        return m;
    }

    /**
     * The rest of each call of the page: its enter (method, receiver, caller), its exit (time,
     * result, thrown object) and its arguments, which take the seqs right after the enter. One
     * lookup by seq per host (the threads' seqs together: the page's threads run side by side,
     * so their seqs are close), which the zone maps on seq keep to a few row groups.
     */
    static ObjectRows fill(Connection db, List<CallsCommand.Call> calls, Map<Integer, MethodNames.Member> methods) throws SQLException {
        ObjectRows objects = new ObjectRows(db);
        Map<CallsCommand.Call, TreeMap<Integer, Object[]>> raw = new HashMap<>();
        // The overload is known once the enter is read: until then the most arguments of any bounds the rows.
        int n = maxArguments(methods);
        for (List<CallsCommand.Call> group : byHost(calls).values()) {
            findExits(db, group);
            Rows<CallsCommand.Call> enters = new Rows<>();
            Rows<CallsCommand.Call> exits = new Rows<>();
            Rows<CallsCommand.Call> argRows = new Rows<>();
            Rows<Boolean> wanted = new Rows<>();
            for (CallsCommand.Call c : group) {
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
                            CallsCommand.Call c;
                            if (kind == 1 && (c = enters.get(thread, seq)) != null) {
                                c.method = rs.getInt(4);
                                c.receiver = CallsCommand.longOrNull(rs, 5);
                                c.caller = CallsCommand.longOrNull(rs, 11);
                            } else if ((kind == 2 || kind == 3) && (c = exits.get(thread, seq)) != null) {
                                c.ending = kind;
                                c.t1 = rs.getLong(10);
                                c.rk = rs.getString(7);
                                c.rl = CallsCommand.longOrNull(rs, 8);
                                c.rd = vd;
                                if (kind == 3) c.thrown = CallsCommand.longOrNull(rs, 5);
                            } else if (kind == 5 && (c = argRows.get(thread, seq)) != null
                                    && Long.valueOf(c.seq).equals(CallsCommand.longOrNull(rs, 11))) {
                                Object[] v = {rs.getString(7), CallsCommand.longOrNull(rs, 8), vd};
                                raw.computeIfAbsent(c, k -> new TreeMap<>()).put(rs.getInt(6), v);
                                objects.ask(c.host, (String) v[0], (Long) v[1]);
                            }
                        }
                    }
                }
            }
        }
        for (CallsCommand.Call c : calls) {
            objects.ask(c.host, c.receiver);
            objects.ask(c.host, c.thrown);
            objects.ask(c.host, c.rk, c.rl);
        }
        for (Map.Entry<CallsCommand.Call, TreeMap<Integer, Object[]>> e : raw.entrySet()) {
            CallsCommand.Call c = e.getKey();
            for (Map.Entry<Integer, Object[]> v : e.getValue().entrySet()) {
                Object[] x = v.getValue();
                c.args.put(v.getKey(), objects.render(c.host, (String) x[0], (Long) x[1], (Double) x[2]));
                c.argValues.put(v.getKey(), objects.json(c.host, (String) x[0], (Long) x[1], (Double) x[2]));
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
    static void fillCallers(Connection db, List<CallsCommand.Call> calls) throws SQLException {
        for (List<CallsCommand.Call> group : byHost(calls).values()) {
            Rows<List<CallsCommand.Call>> byCaller = new Rows<>();
            for (CallsCommand.Call c : group) {
                if (c.caller == null) continue;
                List<CallsCommand.Call> l = byCaller.get(c.thread, c.caller);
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
                            List<CallsCommand.Call> l = byCaller.get(rs.getInt(1), rs.getLong(2));
                            if (l != null) for (CallsCommand.Call c : l) c.callerMethod = rs.getInt(3);
                        }
                    }
                }
            }
        }
    }

    /** What each exit by exception threw: the last exception recorded inside the call. */
    static void fillExceptions(Connection db, List<CallsCommand.Call> calls) throws SQLException {
        for (List<CallsCommand.Call> group : byThread(calls).values()) {
            long lo = Long.MAX_VALUE, hi = Long.MIN_VALUE;
            for (CallsCommand.Call c : group) {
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
            for (CallsCommand.Call c : group) {
                if (c.ending == null || c.ending != 3) continue;
                Map.Entry<Long, String[]> e = thrown.floorEntry(c.exitSeq);
                if (e != null && e.getKey() > c.seq) {
                    c.threw = e.getValue()[0];
                    c.message = e.getValue()[1];
                }
            }
        }
    }
}
