package zev.query;

import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * zev object TRACE ID [--at EVENT] [--host N] [--json]: an object's class, where it was created,
 * and its state at an event (the end of the trace without --at): each field of its class with
 * the latest write at or before the event, an array's elements written, a string's text.
 */
public final class ObjectCommand implements Main.Command {
    static final String NAME = "object";

    @Override
    public int run(String[] argv) throws Exception {
        Args a = Args.parse(NAME, argv, Set.of("at", "host", "thread"), Set.of("json"));
        a.expect(NAME, "TRACE", "ID");
        long id = objectId(a.positional.get(1));
        boolean json = a.flag("json");
        try (Connection db = TraceDb.open(a.positional.get(0))) {
            Integer host = Threads.host(db, NAME, a.positional.get(0), a.value("host"));
            EventRef at = a.value("at") == null ? null : EventRef.resolve(db, a.value("at"), host, a.value("thread"));
            if (at != null) host = at.host;
            host = host(db, id, host);
            Threads names = Threads.load(db);
            Map<Integer, MethodNames.Member> all = MethodNames.allMethods(db);
            ObjectRows objects = new ObjectRows(db);
            objects.ask(host, id);
            ObjectRows.Row row = objects.get(host, id);
            String cls = row == null ? null : row.cls;
            Long atTime = null;
            if (at != null) {
                try (PreparedStatement ps = db.prepareStatement("SELECT time FROM events WHERE host = ? AND thread = ? AND seq = ?")) {
                    ps.setInt(1, at.host);
                    ps.setInt(2, at.thread);
                    ps.setLong(3, at.seq);
                    try (ResultSet rs = ps.executeQuery()) {
                        rs.next();
                        atTime = rs.getLong(1);
                    }
                }
            }

            // Where it was made.
            String created = null, createdEvent = null, createdMethod = null, createdThread = null;
            Integer createdLine = null;
            try (PreparedStatement ps = db.prepareStatement("SELECT e.thread, e.seq, s.method, s.line FROM events e"
                    + " LEFT JOIN sites s ON s.site = e.site WHERE e.host = ? AND e.kind = 8 AND e.object = ? ORDER BY e.time LIMIT 1")) {
                ps.setInt(1, host);
                ps.setLong(2, id);
                try (ResultSet rs = ps.executeQuery()) {
                    if (rs.next()) {
                        int th = rs.getInt(1);
                        createdEvent = EventRef.format(host, th, rs.getLong(2));
                        Object m = rs.getObject(3);
                        MethodNames.Member mm = m == null ? null : all.get(((Number) m).intValue());
                        createdMethod = mm == null ? null : mm.cls + "." + mm.name;
                        Object l = rs.getObject(4);
                        createdLine = l == null ? null : ((Number) l).intValue();
                        createdThread = names.name(host, th);
                        created = (mm == null ? "?" : mm.shortName()) + (createdLine == null ? "" : " line " + createdLine)
                                + ", thread " + createdThread + ", event " + createdEvent;
                    }
                }
            }

            // An exception: where it was first reported thrown, with its message.
            String thrown = null, thrownEvent = null, thrownMessage = null;
            Long thrownFrame = null;
            int thrownThread = 0;
            try (PreparedStatement ps = db.prepareStatement("SELECT x.thread, x.seq, x.message, x.method, x.where_text, x.line, e.frame"
                    + " FROM events e JOIN exceptions x ON x.host = e.host AND x.thread = e.thread AND x.seq = e.seq"
                    + " WHERE e.host = ? AND e.kind = 4 AND e.object = ? ORDER BY e.time, e.thread, e.seq LIMIT 1")) {
                ps.setInt(1, host);
                ps.setLong(2, id);
                try (ResultSet rs = ps.executeQuery()) {
                    if (rs.next()) {
                        int th = rs.getInt(1);
                        thrownThread = th;
                        thrownFrame = CallsCommand.longOrNull(rs, 7);
                        thrownEvent = EventRef.format(host, th, rs.getLong(2));
                        thrownMessage = rs.getString(3);
                        Object m = rs.getObject(4);
                        MethodNames.Member mm = m == null ? null : all.get(((Number) m).intValue());
                        String where = mm != null ? mm.shortName() : untraced(rs.getString(5));
                        Object l = rs.getObject(6);
                        thrown = (thrownMessage == null ? "(no message)" : Values.clip(Values.quote(thrownMessage), 160)) + " in " + where
                                + (l == null ? "" : " line " + l) + ", thread " + names.name(host, th) + ", event " + thrownEvent;
                    }
                }
            }

            // The traced calls it ended, and the call it then reached (values and state record the
            // thrown object on each exit by exception): where it went after it was thrown.
            List<String> leftText = new ArrayList<>();
            List<Object> leftJson = new ArrayList<>();
            String reached = null, reachedEvent = null;
            int leftCount = 0;
            try (PreparedStatement ps = db.prepareStatement("SELECT x.thread, x.seq, x.method, x.frame, c.frame FROM events x"
                    + " LEFT JOIN events c ON c.host = x.host AND c.thread = x.thread AND c.seq = x.frame AND c.kind = 1"
                    + " WHERE x.host = ? AND x.kind = 3 AND x.object = ? ORDER BY x.time, x.thread, x.seq")) {
                ps.setInt(1, host);
                ps.setLong(2, id);
                try (ResultSet rs = ps.executeQuery()) {
                    while (rs.next()) {
                        int th = rs.getInt(1);
                        Object m = rs.getObject(3);
                        MethodNames.Member mm = m == null ? null : all.get(((Number) m).intValue());
                        Long call = CallsCommand.longOrNull(rs, 4);
                        Long caller = CallsCommand.longOrNull(rs, 5);
                        String callEvent = call == null ? null : EventRef.format(host, th, call);
                        if (leftCount++ < LEFT_SHOWN) {
                            leftText.add((mm == null ? "?" : mm.shortName()) + (callEvent == null ? "" : " " + callEvent));
                            Map<String, Object> one = new LinkedHashMap<>();
                            one.put("method", mm == null ? null : mm.cls + "." + mm.name);
                            one.put("call_event", callEvent);
                            leftJson.add(one);
                        }
                        reachedEvent = caller == null ? null : EventRef.format(host, th, caller);
                        reached = caller == null ? null : callName(db, host, th, caller, all);
                    }
                }
            }

            // None left, where the exits by exception carry their object: it stayed in the call it was met in.
            String level = record(db, host);
            boolean exitsNamed = "values".equals(level) || "state".equals(level);
            if (leftCount == 0 && thrownFrame != null && exitsNamed) {
                reachedEvent = EventRef.format(host, thrownThread, thrownFrame);
                reached = callName(db, host, thrownThread, thrownFrame, all);
            }

            // The latest write of each field (or element) at or before the event.
            String before = at == null ? "" : " AND ((thread = ? AND seq <= ?) OR (thread <> ? AND time <= ?))";
            boolean array = cls != null && cls.startsWith("[");
            String sql = "SELECT key, vkind, vlong, vdouble, thread, seq, site FROM (SELECT " + (array ? "slot" : "field")
                    + " AS key, vkind, vlong, vdouble, thread, seq, site, row_number() OVER (PARTITION BY " + (array ? "slot" : "field")
                    + " ORDER BY time DESC, seq DESC) AS n FROM events WHERE host = ? AND object = ? AND kind = " + (array ? 7 : 6)
                    + before + ") WHERE n = 1 ORDER BY key";
            Map<Integer, Object[]> latest = new LinkedHashMap<>();
            try (PreparedStatement ps = db.prepareStatement(sql)) {
                ps.setInt(1, host);
                ps.setLong(2, id);
                if (at != null) {
                    ps.setInt(3, at.thread);
                    ps.setLong(4, at.seq);
                    ps.setInt(5, at.thread);
                    ps.setLong(6, atTime);
                }
                try (ResultSet rs = ps.executeQuery()) {
                    while (rs.next()) {
                        Object[] r = new Object[7];
                        for (int i = 0; i < 7; i++) r[i] = rs.getObject(i + 1);
                        latest.put(((Number) r[0]).intValue(), r);
                        objects.ask(host, (String) r[1], HistoryCommand.asLong(r[2]));
                    }
                }
            }
            if (cls == null && created == null && latest.isEmpty() && !referenced(db, host, id)) {
                throw new Main.Failure("no object " + id + " in the trace" + (a.value("host") == null ? "" : " on host " + host));
            }

            // Every field of its class the trace knows, written or not (names of fields of other classes, say a superclass's, as written).
            Map<Integer, String> fieldNames = new LinkedHashMap<>();
            if (!array) {
                try (PreparedStatement ps = db.prepareStatement("SELECT field, class, name FROM fields WHERE (class = ? AND NOT static)"
                        + " OR field IN (SELECT DISTINCT field FROM events WHERE host = ? AND object = ? AND kind = 6) ORDER BY class <> ?, field")) {
                    ps.setString(1, cls == null ? "" : cls);
                    ps.setInt(2, host);
                    ps.setLong(3, id);
                    ps.setString(4, cls == null ? "" : cls);
                    try (ResultSet rs = ps.executeQuery()) {
                        while (rs.next()) {
                            String c = rs.getString(2);
                            fieldNames.put(rs.getInt(1), (c.equals(cls) ? "" : Values.simple(c) + ".") + rs.getString(3));
                        }
                    }
                }
                for (Integer f : latest.keySet()) fieldNames.putIfAbsent(f, "#" + f);
            }
            Table t = new Table(array ? new String[] {"INDEX", "index", "VALUE", "value", "WRITTEN BY", "method", "LINE", "line", "EVENT", "event"}
                    : new String[] {"FIELD", "field", "VALUE", "value", "WRITTEN BY", "method", "LINE", "line", "EVENT", "event"});
            Iterable<Integer> keys = array ? latest.keySet() : fieldNames.keySet();
            for (int key : keys) {
                Object[] r = latest.get(key);
                t.row().add(array ? String.valueOf(key) : fieldNames.get(key), array ? (Object) key : fieldNames.get(key));
                if (r == null) {
                    t.add("?", null).add("", null).add("", null).add("", null);
                    continue;
                }
                t.add(objects.render(host, (String) r[1], HistoryCommand.asLong(r[2]), HistoryCommand.asDouble(r[3])),
                        objects.json(host, (String) r[1], HistoryCommand.asLong(r[2]), HistoryCommand.asDouble(r[3])));
                Object[] where = site(db, r[6] == null ? null : ((Number) r[6]).intValue());
                MethodNames.Member m = where[0] == null ? null : all.get((Integer) where[0]);
                t.add(m == null ? "" : m.shortName(), m == null ? null : m.cls + "." + m.name);
                t.add(where[1] == null ? "" : String.valueOf(where[1]), where[1]);
                t.add(EventRef.format(host, ((Number) r[4]).intValue(), ((Number) r[5]).longValue()));
            }
            String shown = objects.renderObject(host, id);
            if (json) {
                Table o = new Table("object", "object", "host", "host", "class", "class", "length", "length", "text", "text", "created_event",
                        "created_event", "created_method", "created_method", "created_line", "created_line", "created_thread", "created_thread",
                        "thrown_event", "thrown_event", "thrown_message", "thrown_message", "left", "left", "left_total", "left_total",
                        "reached_event", "reached_event", "at", "at", array ? "elements" : "fields", array ? "elements" : "fields");
                o.row().add(id).add(host).add(cls).add(row == null || row.length == null || row.length < 0 ? null : row.length)
                        .add(row == null || cls == null || !cls.equals("java.lang.String") ? null : row.text)
                        .add(createdEvent).add(createdMethod).add(createdLine).add(createdThread)
                        .add(thrownEvent).add(thrownMessage).add("", leftJson).add(leftCount).add(reachedEvent)
                        .add(at == null ? null : at.toString())
                        .add("", t.jsonRows());
                o.print(System.out, true, 0);
                return 0;
            }
            StringBuilder head = new StringBuilder(shown);
            if (cls != null && !shown.startsWith(cls)) head.append("  (").append(cls).append(row.length != null && row.length >= 0 ? ", length " + row.length : "").append(')');
            if (cls == null) head.append("  (class not recorded)");
            System.out.println(head);
            // Below --record state no creation or write is recorded: say so, not that there was none.
            boolean stateless = level != null && !level.equals("state");
            String unrecorded = "not recorded (creations and writes are recorded by --record state, and this trace"
                    + " was recorded with --record " + level + ")";
            System.out.println("created: " + (created != null ? created : stateless ? unrecorded : "not in the trace"));
            if (thrown != null) System.out.println("thrown: " + thrown);
            if (leftCount == 0 && reached != null) {
                System.out.println("left: no traced call: it stayed in " + reached + " " + reachedEvent + ", where it was met");
            } else if (leftCount > 0) {
                System.out.println("left: " + String.join(" > ", leftText) + (leftCount > LEFT_SHOWN ? " > ... " + (leftCount - LEFT_SHOWN) + " more" : ""));
                System.out.println("then reached: " + (reached == null ? "no traced call (it left the thread's outermost one)"
                        : reached + " " + reachedEvent + ", which it did not leave"));
            }
            if ("java.lang.String".equals(cls) || stateless) return 0;  // a string's text is its state
            System.out.println(at == null ? "state at the end of the trace:" : "state at event " + at + ":");
            if (t.size() == 0) System.out.println(array ? "no element written" : "no field written");
            else t.print(System.out, false, 0);
        }
        return 0;
    }

    /** Exits by exception shown in full; a deep recursion's are counted past that. */
    static final int LEFT_SHOWN = 50;

    /** The short name of the method entered at a seq. */
    private static String callName(Connection db, int host, int thread, long seq, Map<Integer, MethodNames.Member> all) throws SQLException {
        try (PreparedStatement ps = db.prepareStatement("SELECT method FROM events WHERE host = ? AND thread = ? AND seq = ? AND kind = 1")) {
            ps.setInt(1, host);
            ps.setInt(2, thread);
            ps.setLong(3, seq);
            try (ResultSet rs = ps.executeQuery()) {
                if (!rs.next()) return "?";
                MethodNames.Member m = all.get(rs.getInt(1));
                return m == null ? "#" + rs.getInt(1) : m.shortName();
            }
        }
    }

    /** What the host's run recorded (calls, values, state), or null where the trace does not say. */
    private static String record(Connection db, int host) throws SQLException {
        try (PreparedStatement ps = db.prepareStatement("SELECT record FROM runs WHERE host = ?")) {
            ps.setInt(1, host);
            try (ResultSet rs = ps.executeQuery()) {
                return rs.next() ? rs.getString(1) : null;
            }
        }
    }

    /** The host of an object id, given or the only one that has it. */
    private static int host(Connection db, long id, Integer given) throws Main.Failure, SQLException {
        if (given != null) return given;
        List<Integer> hosts = new ArrayList<>();
        try (PreparedStatement ps = db.prepareStatement("SELECT DISTINCT host FROM objects WHERE object = ? ORDER BY host")) {
            ps.setLong(1, id);
            try (ResultSet rs = ps.executeQuery()) {
                while (rs.next()) hosts.add(rs.getInt(1));
            }
        }
        if (hosts.size() > 1) throw new Main.Failure("object " + id + " is on hosts " + hosts + ": give --host");
        if (hosts.isEmpty()) {
            try (PreparedStatement ps = db.prepareStatement("SELECT DISTINCT host FROM events WHERE object = ? ORDER BY host LIMIT 2")) {
                ps.setLong(1, id);
                try (ResultSet rs = ps.executeQuery()) {
                    while (rs.next()) hosts.add(rs.getInt(1));
                }
            }
            if (hosts.size() > 1) throw new Main.Failure("object " + id + " is on several hosts: give --host");
            if (hosts.isEmpty()) throw new Main.Failure("no object " + id + " in the trace");
        }
        return hosts.get(0);
    }

    /** Class.name of a "pkg.Class.name(desc)" the trace gives for a throw outside traced code. */
    static String untraced(String where) {
        if (where == null) return "?";
        int paren = where.indexOf('(');
        String name = paren < 0 ? where : where.substring(0, paren);
        int dot = name.lastIndexOf('.');
        return (dot < 0 ? name : Values.simple(name.substring(0, dot)) + name.substring(dot)) + " (not traced)";
    }

    /** Whether the trace (the host's part, if given) describes or names the object id at all. */
    static boolean known(Connection db, long id, Integer host) throws SQLException {
        String onHost = host == null ? "" : " AND host = ?";
        try (PreparedStatement ps = db.prepareStatement("SELECT 1 FROM objects WHERE object = ?" + onHost
                + " UNION ALL SELECT 1 FROM events WHERE object = ?" + onHost + " LIMIT 1")) {
            int i = 1;
            ps.setLong(i++, id);
            if (host != null) ps.setInt(i++, host);
            ps.setLong(i++, id);
            if (host != null) ps.setInt(i, host);
            try (ResultSet rs = ps.executeQuery()) {
                return rs.next();
            }
        }
    }

    private static boolean referenced(Connection db, int host, long id) throws SQLException {
        try (PreparedStatement ps = db.prepareStatement("SELECT 1 FROM events WHERE host = ? AND object = ? LIMIT 1")) {
            ps.setInt(1, host);
            ps.setLong(2, id);
            try (ResultSet rs = ps.executeQuery()) {
                return rs.next();
            }
        }
    }

    private static Object[] site(Connection db, Integer site) throws SQLException {
        if (site == null) return new Object[2];
        try (PreparedStatement ps = db.prepareStatement("SELECT method, line FROM sites WHERE site = ?")) {
            ps.setInt(1, site);
            try (ResultSet rs = ps.executeQuery()) {
                if (!rs.next()) return new Object[2];
                Object m = rs.getObject(1), l = rs.getObject(2);
                return new Object[] {m == null ? null : ((Number) m).intValue(), l == null ? null : ((Number) l).intValue()};
            }
        }
    }

    /** 12, #12 or demo.Tally#12 (as the tools print an object). */
    static long objectId(String text) throws Main.Failure {
        String digits = text.substring(text.lastIndexOf('#') + 1);
        if (digits.matches("[0-9]{1,19}")) {
            try {
                return Long.parseLong(digits);
            } catch (NumberFormatException e) {
                // said below
            }
        }
        throw new Main.Failure("an object is an id (12, #12 or demo.Tally#12), not '" + Values.clip(text, 40) + "'", 2);
    }
}
