package zev.query;

import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import zev.collector.Summary;

/**
 * zev exceptions TRACE [--host N] [--json] [--limit N]: the exceptions grouped by class and throw
 * site (method and line), the most frequent first: how many, on which threads, the first message,
 * and the call that threw the first of them, with its receiver and arguments where the trace
 * recorded values.
 */
public final class ExceptionsCommand implements Main.Command {
    private static final int THREADS_SHOWN = 5;

    /** One group of exceptions and the call that threw its first. */
    static final class Group {
        int host;
        String exceptionClass;
        String site;  // method as Java shows it, or the text of a method outside the trace
        boolean traced;
        Integer bci;
        Integer line;
        long count;
        long threads;
        List<Integer> threadIds = new ArrayList<>();  // the first few, by id
        List<String> threadNames = new ArrayList<>();
        String message;
        Long firstThread;
        Long firstSeq;
        String call;  // the traced call it was thrown in, null outside every traced call
        String receiver;
        List<String> args;  // null when the trace recorded no values
        // The same as --json gives them.
        Object receiverValue;
        List<Object> argValues;
    }

    @Override
    public int run(String[] args) throws Exception {
        ReportArgs a = ReportArgs.parse("exceptions", args, Set.of("--host", "--limit"), Set.of("--json"));
        int limit = a.number("--limit", 1, Integer.MAX_VALUE, 20);
        List<Group> groups = new ArrayList<>();
        try (Connection c = a.open()) {
            for (int host : a.hosts(c)) groups.addAll(groups(c, host, limit));
        }
        StringBuilder out = new StringBuilder();
        if (a.flag("--json")) json(groups, out);
        else text(groups, out);
        System.out.print(out);
        System.out.flush();
        return 0;
    }

    static List<Group> groups(Connection c, int host, int limit) throws SQLException {
        String sql = "WITH x AS (SELECT e.*, e.rowid AS r, coalesce(e.line, (SELECT l.line FROM lines l"
                + " WHERE l.method = e.method AND l.bci <= e.bci ORDER BY l.bci DESC LIMIT 1)) AS site_line"
                + " FROM exceptions e WHERE e.host = ?)"
                + " SELECT x.class, x.method, m.class, m.name, m.descriptor, x.where_text, min(x.bci), x.site_line,"
                + " count(*) AS n, count(DISTINCT x.thread), arg_min(x.message, x.r), arg_min(x.thread, x.r),"
                + " arg_min(x.seq, x.r), list_slice(list(DISTINCT x.thread ORDER BY x.thread), 1, " + THREADS_SHOWN + ")"
                + " FROM x LEFT JOIN methods m ON m.method = x.method"
                + " GROUP BY x.class, x.method, m.class, m.name, m.descriptor, x.where_text, x.site_line"
                + " ORDER BY n DESC, min(x.r) LIMIT ?";
        List<Group> groups = new ArrayList<>();
        try (PreparedStatement ps = c.prepareStatement(sql)) {
            ps.setInt(1, host);
            ps.setInt(2, limit);
            try (ResultSet r = ps.executeQuery()) {
                while (r.next()) {
                    Group g = new Group();
                    g.host = host;
                    g.exceptionClass = r.getString(1);
                    g.traced = r.getObject(2) != null;
                    if (r.getString(3) != null) {
                        g.site = pretty(r.getString(3), r.getString(4), r.getString(5));
                    } else if (g.traced) {
                        g.site = "method #" + r.getInt(2);
                    } else {
                        g.site = whereText(r.getString(6));
                    }
                    g.bci = (Integer) r.getObject(7);
                    g.line = (Integer) r.getObject(8);
                    g.count = r.getLong(9);
                    g.threads = r.getLong(10);
                    g.message = r.getString(11);
                    g.firstThread = r.getLong(12);
                    g.firstSeq = r.getLong(13);
                    for (Object t : (Object[]) r.getArray(14).getArray()) g.threadIds.add(((Number) t).intValue());
                    groups.add(g);
                }
            }
        }
        boolean values = recordsValues(c, host);
        for (Group g : groups) {
            threadNames(c, g);
            call(c, g, values);
        }
        return groups;
    }

    private static boolean recordsValues(Connection c, int host) throws SQLException {
        try (PreparedStatement ps = c.prepareStatement("SELECT record FROM runs WHERE host = ?")) {
            ps.setInt(1, host);
            try (ResultSet r = ps.executeQuery()) {
                return r.next() && ("values".equals(r.getString(1)) || "state".equals(r.getString(1)));
            }
        }
    }

    private static void threadNames(Connection c, Group g) throws SQLException {
        try (PreparedStatement ps = c.prepareStatement("SELECT name FROM threads WHERE host = ? AND thread = ?")) {
            for (int id : g.threadIds) {
                ps.setInt(1, g.host);
                ps.setInt(2, id);
                try (ResultSet r = ps.executeQuery()) {
                    g.threadNames.add(r.next() && r.getString(1) != null ? r.getString(1) : "thread " + id);
                }
            }
        }
    }

    /** The call the first exception of the group was thrown in: its enter, receiver and arg rows. */
    private static void call(Connection c, Group g, boolean values) throws SQLException {
        Long frame = null;
        try (PreparedStatement ps = c.prepareStatement("SELECT frame FROM events WHERE host = ? AND thread = ?"
                + " AND seq = ?")) {
            ps.setInt(1, g.host);
            ps.setLong(2, g.firstThread);
            ps.setLong(3, g.firstSeq);
            try (ResultSet r = ps.executeQuery()) {
                if (r.next() && r.getObject(1) != null) frame = r.getLong(1);
            }
        }
        if (frame == null) return;
        String sql = "SELECT e.kind, e.slot, m.class, m.name, m.descriptor, e.method, e.object, e.vkind, e.vlong,"
                + " e.vdouble, o.class, o.length, o.text, ro.class, ro.length, ro.text FROM events e"
                + " LEFT JOIN methods m ON m.method = e.method"
                + " LEFT JOIN objects o ON o.host = e.host AND o.object = e.vlong AND e.vkind = 'L'"
                + " LEFT JOIN objects ro ON ro.host = e.host AND ro.object = e.object"
                + " WHERE e.host = ? AND e.thread = ? AND ((e.seq = ? AND e.kind = 1) OR (e.frame = ? AND e.kind = 5))"
                + " ORDER BY e.kind, e.slot";
        try (PreparedStatement ps = c.prepareStatement(sql)) {
            ps.setInt(1, g.host);
            ps.setLong(2, g.firstThread);
            ps.setLong(3, frame);
            ps.setLong(4, frame);
            try (ResultSet r = ps.executeQuery()) {
                while (r.next()) {
                    if (r.getInt(1) == 1) {
                        g.call = r.getString(3) != null ? pretty(r.getString(3), r.getString(4), r.getString(5))
                                : "method #" + r.getInt(6);
                        if (values) {
                            g.args = new ArrayList<>();
                            g.argValues = new ArrayList<>();
                        }
                        if (values && r.getObject(7) != null) {
                            g.receiver = Values.object(r.getLong(7), r.getString(14), (Integer) r.getObject(15),
                                    r.getString(16));
                            g.receiverValue = Values.jsonObject(r.getLong(7), r.getString(14), (Integer) r.getObject(15),
                                    r.getString(16));
                        }
                    } else if (g.args != null) {
                        Long vlong = r.getObject(9) == null ? null : r.getLong(9);
                        Double vdouble = r.getObject(10) == null ? null : r.getDouble(10);
                        g.args.add(Values.render(r.getString(8), vlong, vdouble, r.getString(11),
                                (Integer) r.getObject(12), r.getString(13)));
                        g.argValues.add(Values.json(r.getString(8), vlong, vdouble, r.getString(11),
                                (Integer) r.getObject(12), r.getString(13)));
                    }
                }
            }
        }
    }

    private static String pretty(String cls, String name, String desc) {
        return Summary.pretty(cls, name, desc);
    }

    private static String whereText(String text) {
        return Summary.whereTextLabel(text);
    }

    /** demo.Parser.digit('f'), with the receiver: demo.Tally#3.add(2); the declared types without values. */
    static String callText(Group g) {
        if (g.call == null) return null;
        if (g.args == null) return g.call;
        int open = g.call.indexOf('(');
        String head = g.call.substring(0, open);
        if (g.receiver != null) {
            int dot = head.lastIndexOf('.');
            head = g.receiver + head.substring(dot);
        }
        return head + "(" + String.join(", ", g.args) + ")";
    }

    private static String site(Group g) {
        String s = g.site + (g.bci == null ? "" : " at bytecode " + g.bci);
        return g.line != null && g.line > 0 ? s + ", line " + g.line : s;
    }

    private static void text(List<Group> groups, StringBuilder out) {
        if (groups.isEmpty()) {
            out.append("no exceptions\n");
            return;
        }
        for (Group g : groups) {
            out.append(String.format("%10d  %s\n", g.count, g.exceptionClass));
            out.append(String.format("%10s    thrown in %s%s\n", "", site(g), g.traced ? "" : " (not traced)"));
            String more = g.threads > g.threadNames.size() ? ", ..." : "";
            out.append(String.format("%10s    threads %d: %s%s\n", "", g.threads, String.join(", ", g.threadNames), more));
            if (g.message != null && !g.message.isEmpty()) {
                out.append(String.format("%10s    first message: %s\n", "", oneLine(g.message)));
            }
            String call = callText(g);
            out.append(String.format("%10s    call: %s\n", "", call == null ? "(no traced call)" : call));
        }
    }

    private static String oneLine(String s) {
        return s.replace("\n", "\\n").replace("\r", "\\r");
    }

    private static void json(List<Group> groups, StringBuilder out) {
        out.append("[");
        boolean first = true;
        for (Group g : groups) {
            out.append(first ? "\n" : ",\n");
            first = false;
            out.append("{\"host\":").append(g.host).append(",\"class\":").append(Summary.json(g.exceptionClass))
                    .append(",\"site\":").append(Summary.json(g.site)).append(",\"traced\":").append(g.traced)
                    .append(",\"bci\":").append(g.bci).append(",\"line\":").append(g.line)
                    .append(",\"count\":").append(g.count).append(",\"threads\":").append(g.threads)
                    .append(",\"thread_names\":[");
            for (int i = 0; i < g.threadNames.size(); i++) {
                if (i > 0) out.append(',');
                out.append(Summary.json(g.threadNames.get(i)));
            }
            out.append("],\"message\":").append(Summary.json(g.message)).append(",\"call\":");
            if (g.call == null) {
                out.append("null");
            } else {
                StringBuilder values = new StringBuilder();
                Table.json(values, g.receiverValue);
                values.append(",\"args\":");
                Table.json(values, g.argValues);
                out.append("{\"method\":").append(Summary.json(g.call)).append(",\"receiver\":").append(values);
                out.append(",\"text\":").append(Summary.json(callText(g))).append('}');
            }
            out.append('}');
        }
        out.append(groups.isEmpty() ? "]\n" : "\n]\n");
    }
}
