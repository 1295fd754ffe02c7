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

/** zev stack TRACE EVENT [--host N] [--thread NAME] [--json]: the calls open at an event, innermost first. */
public final class StackCommand implements Main.Command {
    static final String NAME = "stack";
    static final String[] KINDS = {"?", "enter", "exit", "exit_throw", "exception", "arg", "field_write", "array_write", "new"};

    /** An open call: its enter event, method, depth, and the enter of its caller. */
    static final class Frame {
        long seq;
        int method;
        int depth;
        Long caller;
        final TreeMap<Integer, String> args = new TreeMap<>();
    }

    @Override
    public int run(String[] argv) throws Exception {
        Args a = Args.parse(NAME, argv, Set.of("host", "thread"), Set.of("json"));
        a.expect(NAME, "TRACE", "EVENT");
        try (Connection db = TraceDb.open(a.positional.get(0))) {
            EventRef ref = EventRef.resolve(db, a.positional.get(1), a.value("host"), a.value("thread"));
            int kind;
            Integer site;
            Long frame;
            int depth;
            long time;
            try (PreparedStatement ps = db.prepareStatement(
                    "SELECT kind, site, frame, depth, time FROM events WHERE host = ? AND thread = ? AND seq = ?")) {
                ps.setInt(1, ref.host);
                ps.setInt(2, ref.thread);
                ps.setLong(3, ref.seq);
                try (ResultSet rs = ps.executeQuery()) {
                    rs.next();
                    kind = rs.getInt(1);
                    Object s = rs.getObject(2);
                    site = s == null ? null : ((Number) s).intValue();
                    frame = CallsCommand.longOrNull(rs, 3);
                    depth = rs.getInt(4);
                    time = rs.getLong(5);
                }
            }
            Long innermost = kind == 1 ? Long.valueOf(ref.seq) : frame;
            List<Frame> frames = innermost == null ? new ArrayList<>() : frames(db, ref, innermost, depth);
            Integer line = line(db, ref, kind, site);
            Map<Integer, MethodNames.Member> all = MethodNames.allMethods(db);
            Threads names = Threads.load(db);
            Table t = new Table("FRAME", "frame", "METHOD", "method", "LINE", "line", "ARGUMENTS", "arguments", "CALL EVENT", "call_event");
            for (int i = 0; i < frames.size(); i++) {
                Frame f = frames.get(i);
                MethodNames.Member m = all.get(f.method);
                Integer at = i == 0 ? line : null;
                t.row().add("#" + i, i)
                        .add(m == null ? "#" + f.method : m.shortName(), m == null ? null : m.fullName())
                        .add(at == null ? "" : String.valueOf(at), at)
                        .add(String.join(", ", f.args.values()), new ArrayList<>(f.args.values()))
                        .add(EventRef.format(ref.host, ref.thread, f.seq));
            }
            if (!a.flag("json")) {
                System.out.println("event " + ref + " (" + (kind >= 1 && kind < KINDS.length ? KINDS[kind] : "kind " + kind)
                        + ") on thread " + names.name(ref.host, ref.thread) + " at " + names.startMillis(ref.host, time) + " ms"
                        + (frames.isEmpty() ? ", outside every traced call" : ""));
            }
            t.print(System.out, a.flag("json"), 0);
        }
        return 0;
    }

    /**
     * The open calls from the innermost one out. The one open at each depth is the last enter at
     * that depth up to the innermost call: one scan of the thread's events before it, however deep
     * the stack. The caller links are checked; where events were lost and they disagree, the rest
     * is walked enter by enter.
     */
    static List<Frame> frames(Connection db, EventRef ref, long innermost, int depth) throws SQLException {
        Map<Integer, Frame> byDepth = new HashMap<>();
        try (PreparedStatement ps = db.prepareStatement("SELECT depth, max(seq), arg_max(method, seq), arg_max(frame, seq)"
                + " FROM events WHERE host = ? AND thread = ? AND seq <= ? AND kind = 1 AND depth <= ? GROUP BY depth")) {
            ps.setInt(1, ref.host);
            ps.setInt(2, ref.thread);
            ps.setLong(3, innermost);
            ps.setInt(4, depth);
            try (ResultSet rs = ps.executeQuery()) {
                while (rs.next()) {
                    Frame f = new Frame();
                    f.depth = rs.getInt(1);
                    f.seq = rs.getLong(2);
                    f.method = rs.getInt(3);
                    f.caller = CallsCommand.longOrNull(rs, 4);
                    byDepth.put(f.depth, f);
                }
            }
        }
        List<Frame> frames = new ArrayList<>();
        Long next = innermost;
        int d = depth;
        while (next != null && frames.size() < 100_000) {
            Frame f = byDepth.get(d);
            if (f == null || f.seq != next) f = enter(db, ref, next);
            if (f == null) break;
            frames.add(f);
            next = f.caller;
            d = f.depth - 1;
        }
        arguments(db, ref, frames);
        return frames;
    }

    private static Frame enter(Connection db, EventRef ref, long seq) throws SQLException {
        try (PreparedStatement ps = db.prepareStatement(
                "SELECT method, depth, frame FROM events WHERE host = ? AND thread = ? AND seq = ? AND kind = 1")) {
            ps.setInt(1, ref.host);
            ps.setInt(2, ref.thread);
            ps.setLong(3, seq);
            try (ResultSet rs = ps.executeQuery()) {
                if (!rs.next()) return null;
                Frame f = new Frame();
                f.seq = seq;
                f.method = rs.getInt(1);
                f.depth = rs.getInt(2);
                f.caller = CallsCommand.longOrNull(rs, 3);
                return f;
            }
        }
    }

    /** The frames' arguments: each one's rows follow its enter, within 256 seqs. */
    private static void arguments(Connection db, EventRef ref, List<Frame> frames) throws SQLException {
        ObjectRows objects = new ObjectRows(db);
        Map<Long, Frame> bySeq = new HashMap<>();
        for (Frame f : frames) bySeq.put(f.seq, f);
        List<Object[]> rows = new ArrayList<>();
        List<Long> seqs = new ArrayList<>(bySeq.keySet());
        for (int from = 0; from < seqs.size(); from += 500) {
            List<Long> part = seqs.subList(from, Math.min(seqs.size(), from + 500));
            long lo = Long.MAX_VALUE, hi = Long.MIN_VALUE;
            for (long s : part) {
                lo = Math.min(lo, s);
                hi = Math.max(hi, s);
            }
            try (PreparedStatement ps = db.prepareStatement("SELECT frame, slot, vkind, vlong, vdouble FROM events WHERE host = ?"
                    + " AND thread = ? AND seq BETWEEN ? AND ? AND kind = 5 AND frame IN (" + ObjectRows.placeholders(part.size()) + ")")) {
                int p = 1;
                ps.setInt(p++, ref.host);
                ps.setInt(p++, ref.thread);
                ps.setLong(p++, lo + 1);
                ps.setLong(p++, hi + 257);
                for (long s : part) ps.setLong(p++, s);
                try (ResultSet rs = ps.executeQuery()) {
                    while (rs.next()) {
                        Object dv = rs.getObject(5);
                        Object[] r = {rs.getLong(1), rs.getInt(2), rs.getString(3), CallsCommand.longOrNull(rs, 4),
                            dv == null ? null : ((Number) dv).doubleValue()};
                        rows.add(r);
                        objects.ask(ref.host, (String) r[2], (Long) r[3]);
                    }
                }
            }
        }
        for (Object[] r : rows) {
            bySeq.get((Long) r[0]).args.put((Integer) r[1], objects.render(ref.host, (String) r[2], (Long) r[3], (Double) r[4]));
        }
    }

    /** The line of the event itself, where it has one: a write's or a new's site, an exception's line. */
    static Integer line(Connection db, EventRef ref, int kind, Integer site) throws SQLException {
        String sql;
        if (site != null) sql = "SELECT line FROM sites WHERE site = ?";
        else if (kind == 4) sql = "SELECT line FROM exceptions WHERE host = ? AND thread = ? AND seq = ?";
        else return null;
        try (PreparedStatement ps = db.prepareStatement(sql)) {
            if (site != null) {
                ps.setInt(1, site);
            } else {
                ps.setInt(1, ref.host);
                ps.setInt(2, ref.thread);
                ps.setLong(3, ref.seq);
            }
            try (ResultSet rs = ps.executeQuery()) {
                if (!rs.next()) return null;
                Object l = rs.getObject(1);
                return l == null ? null : ((Number) l).intValue();
            }
        }
    }
}
