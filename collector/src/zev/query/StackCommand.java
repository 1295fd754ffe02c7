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
        final TreeMap<Integer, Object> argValues = new TreeMap<>();
    }

    @Override
    public int run(String[] argv) throws Exception {
        Args a = Args.parse(NAME, argv, Set.of("host", "thread"), Set.of("json"));
        a.expect(NAME, "TRACE", "EVENT");
        try (Connection db = TraceDb.open(a.positional.get(0))) {
            EventRef ref = EventRef.resolve(db, a.positional.get(1), Threads.host(db, NAME, a.positional.get(0), a.value("host")),
                    a.value("thread"));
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
            Map<Integer, MethodNames.Member> all = MethodNames.allMethods(db);
            List<Frame> frames = innermost == null ? new ArrayList<>() : frames(db, ref, innermost, all);
            Integer line = line(db, ref, kind, site);
            // An exception made outside the traced methods: its line is the maker's, not the
            // innermost traced call's, so the maker goes on top as a frame of its own.
            String origin = kind == 4 && site == null ? untracedOrigin(db, ref) : null;
            Threads names = Threads.load(db);
            Table t = new Table("FRAME", "frame", "METHOD", "method", "LINE", "line", "ARGUMENTS", "arguments", "CALL EVENT", "call_event");
            int shift = 0;
            if (origin != null) {
                t.row().add("#0", 0).add(ObjectCommand.untraced(origin), origin)
                        .add(line == null ? "" : String.valueOf(line), line).add("", new ArrayList<>()).add("", null);
                line = null;
                shift = 1;
            }
            Map<String, Set<String>> overloads = overloads(frames, all);
            for (int i = 0; i < frames.size(); i++) {
                Frame f = frames.get(i);
                MethodNames.Member m = all.get(f.method);
                Integer at = i == 0 ? line : null;
                t.row().add("#" + (i + shift), i + shift)
                        .add(m == null ? "#" + f.method : label(m, overloads), m == null ? null : m.fullName())
                        .add(at == null ? "" : String.valueOf(at), at)
                        .add(String.join(", ", f.args.values()), new ArrayList<>(f.argValues.values()))
                        .add(EventRef.format(ref.host, ref.thread, f.seq));
            }
            if (!a.flag("json")) {
                System.out.println("event " + ref + " (" + (kind >= 1 && kind < KINDS.length ? KINDS[kind] : "kind " + kind)
                        + ") on thread " + names.name(ref.host, ref.thread) + " at " + names.startMillis(ref.host, time) + " ms"
                        + (frames.isEmpty() ? ", outside every traced call" : ""));
            }
            t.print(System.out, a.flag("json"), 0);
            Losses.note(db, List.of(ref.host));
        }
        return 0;
    }

    /** The descriptors of each class and method name among the frames. */
    private static Map<String, Set<String>> overloads(List<Frame> frames, Map<Integer, MethodNames.Member> all) {
        Map<String, Set<String>> by = new HashMap<>();
        for (Frame f : frames) {
            MethodNames.Member m = all.get(f.method);
            if (m != null && m.descriptor != null) by.computeIfAbsent(m.cls + "." + m.name, k -> new java.util.HashSet<>()).add(m.descriptor);
        }
        return by;
    }

    /**
     * Parser.parse; with the parameter types where another frame is another method of that name
     * (an overload, a bridge and the method it calls, which would read as a recursion), and the
     * result where only the result differs, as the summary names them; simple names, so that the
     * difference fits the table's cell.
     */
    private static String label(MethodNames.Member m, Map<String, Set<String>> overloads) {
        Set<String> descriptors = overloads.get(m.cls + "." + m.name);
        if (descriptors == null || descriptors.size() < 2) return m.shortName();
        int close = m.descriptor.indexOf(')');
        if (close < 0) return m.shortName() + m.descriptor;
        StringBuilder sb = new StringBuilder(m.shortName()).append('(');
        try {
            org.objectweb.asm.Type[] types = org.objectweb.asm.Type.getArgumentTypes(m.descriptor);
            for (int i = 0; i < types.length; i++) sb.append(i == 0 ? "" : ", ").append(Values.simple(types[i].getClassName()));
            sb.append(')');
            String arguments = m.descriptor.substring(0, close + 1);
            for (String other : descriptors) {
                if (!other.equals(m.descriptor) && other.startsWith(arguments)) {
                    return sb.append(" returns ").append(Values.simple(org.objectweb.asm.Type.getReturnType(m.descriptor).getClassName())).toString();
                }
            }
            return sb.toString();
        } catch (RuntimeException e) {
            // A descriptor the trace holds but ASM cannot read: shown as it is.
            return m.shortName() + m.descriptor;
        }
    }

    /**
     * The open calls from the innermost one out. Each enter names its caller's: a shallow stack is
     * a few lookups by seq. Past WALK frames, the rest comes at once: the call open at each depth
     * is the last enter at that depth up to the innermost one, a single scan however deep the
     * stack. Where events were lost and the two disagree, the caller links win.
     */
    static List<Frame> frames(Connection db, EventRef ref, long innermost, Map<Integer, MethodNames.Member> all)
            throws SQLException {
        List<Frame> frames = new ArrayList<>();
        Long next = innermost;
        Map<Integer, Frame> byDepth = null;
        while (next != null && frames.size() < 1_000_000) {
            Frame f = null;
            if (frames.size() >= WALK) {
                if (byDepth == null) byDepth = openAtEachDepth(db, ref, next, frames.get(frames.size() - 1).depth - 1);
                f = byDepth.get(frames.get(frames.size() - 1).depth - 1);
                if (f != null && f.seq != next) f = null;
            }
            if (f == null) f = enter(db, ref, next);
            if (f == null) break;
            frames.add(f);
            next = f.caller;
        }
        arguments(db, ref, frames, all);
        return frames;
    }

    static final int WALK = 24;

    private static Map<Integer, Frame> openAtEachDepth(Connection db, EventRef ref, long upTo, int depth) throws SQLException {
        Map<Integer, Frame> byDepth = new HashMap<>();
        try (PreparedStatement ps = db.prepareStatement("SELECT depth, max(seq), arg_max(method, seq), arg_max(frame, seq)"
                + " FROM events WHERE host = ? AND thread = ? AND seq <= ? AND kind = 1 AND depth <= ? GROUP BY depth")) {
            ps.setInt(1, ref.host);
            ps.setInt(2, ref.thread);
            ps.setLong(3, upTo);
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
        return byDepth;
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

    /** The frames' arguments: a call's arg rows take the seqs right after its enter. */
    private static void arguments(Connection db, EventRef ref, List<Frame> frames, Map<Integer, MethodNames.Member> all)
            throws SQLException {
        ObjectRows objects = new ObjectRows(db);
        Map<Long, Frame> byArgSeq = new HashMap<>();
        for (Frame f : frames) {
            MethodNames.Member m = all.get(f.method);
            int n = m == null ? 0 : Descriptors.argumentCount(m.descriptor);
            for (int i = 1; i <= n; i++) byArgSeq.put(f.seq + i, f);
        }
        List<Object[]> rows = new ArrayList<>();
        List<Long> seqs = new ArrayList<>(byArgSeq.keySet());
        for (int from = 0; from < seqs.size(); from += 1000) {
            List<Long> part = seqs.subList(from, Math.min(seqs.size(), from + 1000));
            try (PreparedStatement ps = db.prepareStatement("SELECT frame, slot, vkind, vlong, vdouble FROM events WHERE host = ?"
                    + " AND thread = ? AND kind = 5 AND seq IN (" + ObjectRows.placeholders(part.size()) + ")")) {
                int p = 1;
                ps.setInt(p++, ref.host);
                ps.setInt(p++, ref.thread);
                for (long s : part) ps.setLong(p++, s);
                try (ResultSet rs = ps.executeQuery()) {
                    while (rs.next()) {
                        Object dv = rs.getObject(5);
                        Object[] r = {CallsCommand.longOrNull(rs, 1), rs.getInt(2), rs.getString(3), CallsCommand.longOrNull(rs, 4),
                            dv == null ? null : ((Number) dv).doubleValue()};
                        rows.add(r);
                        objects.ask(ref.host, (String) r[2], (Long) r[3]);
                    }
                }
            }
        }
        Map<Long, Frame> bySeq = new HashMap<>();
        for (Frame f : frames) bySeq.put(f.seq, f);
        for (Object[] r : rows) {
            Frame f = r[0] == null ? null : bySeq.get((Long) r[0]);
            if (f == null) continue;
            f.args.put((Integer) r[1], objects.render(ref.host, (String) r[2], (Long) r[3], (Double) r[4]));
            f.argValues.put((Integer) r[1], objects.json(ref.host, (String) r[2], (Long) r[3], (Double) r[4]));
        }
    }

    /** Where an exception event's exception was made when that is outside the traced methods ("java.lang.Long.parseLong"), else null. */
    static String untracedOrigin(Connection db, EventRef ref) throws SQLException {
        try (PreparedStatement ps = db.prepareStatement(
                "SELECT where_text FROM exceptions WHERE host = ? AND thread = ? AND seq = ? AND method IS NULL")) {
            ps.setInt(1, ref.host);
            ps.setInt(2, ref.thread);
            ps.setLong(3, ref.seq);
            try (ResultSet rs = ps.executeQuery()) {
                return rs.next() ? rs.getString(1) : null;
            }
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
