package zev.collector;

import java.sql.Array;
import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import org.objectweb.asm.Type;

/** What the summary and the page show of one host, read from the trace database. */
final class HostTrace {
    /** The name a class's decline record has in methods (its descriptor is the reason). */
    static final String DECLINED = StructureDb.DECLINED;

    static final class Method {
        final String className;
        final String name;
        final String desc;

        Method(String className, String name, String desc) {
            this.className = className;
            this.name = name;
            this.desc = desc;
        }

        boolean isDecline() {
            return DECLINED.equals(name);
        }
    }

    /** Threads whose names differ only in a trailing number. */
    static final class Group {
        final String pattern;
        final String firstName;
        int threads;
        int node = -1;

        Group(String pattern, String firstName) {
            this.pattern = pattern;
            this.firstName = firstName;
        }

        String label() {
            return threads == 1 ? firstName : pattern + " (" + threads + " threads)";
        }
    }

    /** Exceptions alike in all the summary shows of them. */
    static final class Thrown {
        int thread;
        Long frame;  // the seq of the call it was thrown in; null outside every traced call
        String exceptionClass;
        String message;
        Integer method;
        String whereText;
        Integer bci;
        Integer line;
        long count;
    }

    final Connection c;
    final int host;
    String client;
    Integer registered;
    Integer instrumented;
    String ending;
    String problem;
    String agentProblem;
    final Map<Integer, Method> methods = new HashMap<>();
    private final Set<String> overloaded = new HashSet<>();
    // Methods of one name and arguments that differ in their result (a bridge and its target).
    private final Set<String> sameArguments = new HashSet<>();
    final Map<Integer, Group> groupOfThread = new HashMap<>();
    final Map<Integer, String> threadNames = new HashMap<>();
    final List<Group> groups = new ArrayList<>();  // in the order their first thread came
    private PathTree tree;
    private boolean groupRows;  // call_paths has rows of its own for the group roots

    private HostTrace(Connection c, int host) {
        this.c = c;
        this.host = host;
    }

    /** The host's run, or null when the trace has no such host. */
    static HostTrace load(Connection c, int host) throws SQLException {
        HostTrace h = new HostTrace(c, host);
        try (PreparedStatement ps = c.prepareStatement("SELECT client, registered, instrumented, ending, problem,"
                + " agent_problem FROM runs WHERE host = ?")) {
            ps.setInt(1, host);
            try (ResultSet r = ps.executeQuery()) {
                if (!r.next()) return null;
                h.client = r.getString(1);
                h.registered = (Integer) r.getObject(2);
                h.instrumented = (Integer) r.getObject(3);
                h.ending = r.getString(4);
                h.problem = r.getString(5);
                h.agentProblem = r.getString(6);
            }
        }
        try (java.sql.Statement s = c.createStatement();
                ResultSet r = s.executeQuery("SELECT method, class, name, descriptor FROM methods")) {
            while (r.next()) h.methods.put(r.getInt(1), new Method(r.getString(2), r.getString(3), r.getString(4)));
        }
        // Overloads among this VM's methods: the short labels then show the parameter types.
        try (PreparedStatement ps = h.prepare("SELECT class, name FROM methods WHERE method IN"
                + " (SELECT method FROM traced WHERE host = ?) OR class IN"
                + " (SELECT class FROM classes WHERE host = ? AND instrumented) GROUP BY class, name"
                + " HAVING count(DISTINCT descriptor) > 1", 2)) {
            try (ResultSet r = ps.executeQuery()) {
                while (r.next()) h.overloaded.add(r.getString(1) + "." + r.getString(2));
            }
        }
        try (PreparedStatement ps = h.prepare("SELECT class, name, arguments FROM (SELECT class, name, descriptor,"
                + " split_part(descriptor, ')', 1) AS arguments FROM methods WHERE method IN"
                + " (SELECT method FROM traced WHERE host = ?) OR class IN"
                + " (SELECT class FROM classes WHERE host = ? AND instrumented)) GROUP BY class, name, arguments"
                + " HAVING count(DISTINCT descriptor) > 1", 2)) {
            try (ResultSet r = ps.executeQuery()) {
                while (r.next()) h.sameArguments.add(r.getString(1) + "." + r.getString(2) + r.getString(3));
            }
        }
        Map<String, Group> byPattern = new HashMap<>();
        try (PreparedStatement ps = h.prepare("SELECT thread, name FROM threads WHERE host = ? ORDER BY rowid", 1)) {
            try (ResultSet r = ps.executeQuery()) {
                while (r.next()) {
                    int thread = r.getInt(1);
                    String name = r.getString(2) == null ? "thread " + thread : r.getString(2);
                    String pattern = pattern(name);
                    Group g = byPattern.get(pattern);
                    if (g == null) {
                        g = new Group(pattern, name);
                        byPattern.put(pattern, g);
                        h.groups.add(g);
                    }
                    g.threads++;
                    h.groupOfThread.put(thread, g);
                    h.threadNames.put(thread, name);
                }
            }
        }
        return h;
    }

    /** A statement with the host bound to its first n parameters. */
    PreparedStatement prepare(String sql, int n) throws SQLException {
        PreparedStatement ps = c.prepareStatement(sql);
        for (int i = 1; i <= n; i++) ps.setInt(i, host);
        return ps;
    }

    /** The name with its trailing number made a star: "worker-17" is "worker-*". */
    static String pattern(String name) {
        int end = name.length();
        while (end > 0 && Character.isDigit(name.charAt(end - 1))) end--;
        return end == name.length() || end == 0 ? name : name.substring(0, end) + "*";
    }

    /** What tells the thread's name group apart from the others. */
    String threadGroupKey(int thread) {
        Group g = groupOfThread.get(thread);
        return g == null ? "thread " + thread : g.pattern;
    }

    /** Threads of one name group: the name of the one, or the group's pattern and how many they are. */
    String threadsLabel(Set<Integer> threads) {
        int first = threads.iterator().next();
        Group g = groupOfThread.get(first);
        if (g == null) return "thread " + first;
        return threads.size() == 1 ? threadNames.get(first) : g.pattern + " (" + threads.size() + " threads)";
    }

    String label(int id) {
        Method m = methods.get(id);
        return m == null ? "method #" + id : pretty(m.className, m.name, m.desc) + result(m);
    }

    /** " returns T" where another method differs from this one in its result only; else "". */
    private String result(Method m) {
        int close = m.desc == null ? -1 : m.desc.indexOf(')');
        if (close < 0 || !sameArguments.contains(m.className + "." + m.name + m.desc.substring(0, close))) return "";
        try {
            return " returns " + Type.getReturnType(m.desc).getClassName();
        } catch (RuntimeException e) {
            return " returns " + m.desc.substring(close + 1);
        }
    }

    /** Class and method name; the parameter types too where the name is overloaded here. */
    String shortLabel(int id) {
        Method m = methods.get(id);
        if (m == null) return "#" + id;
        String c = m.className.substring(m.className.lastIndexOf('.') + 1);
        if (!overloaded.contains(m.className + "." + m.name)) return c + "." + m.name;
        String full = pretty(m.className, m.name, m.desc);
        return c + "." + m.name + full.substring(full.indexOf('(')) + result(m);
    }

    /** demo.Parser.parse(java.lang.String) for class demo.Parser, parse, (Ljava/lang/String;)I. */
    static String pretty(String className, String name, String desc) {
        StringBuilder sb = new StringBuilder(className.replace('/', '.')).append('.').append(name).append('(');
        try {
            Type[] args = Type.getArgumentTypes(desc);
            for (int i = 0; i < args.length; i++) {
                if (i > 0) sb.append(", ");
                sb.append(args[i].getClassName());
            }
        } catch (RuntimeException e) {
            sb.append(desc);
        }
        return sb.append(')').toString();
    }

    /** The call tree: call_paths when the collector wrote it, else rebuilt from the events. */
    PathTree tree() throws SQLException {
        if (tree != null) return tree;
        Map<Integer, Integer> groupThreads = new HashMap<>();
        PathTree t = withGroups(groupThreads);
        if (!loadPaths(t)) {
            if (!t.rebuild(c, host, nodeOfThread(), false)) {
                t = withGroups(groupThreads);
                t.rebuild(c, host, nodeOfThread(), true);
            }
        } else if (!groupRows) {
            // Exceptions outside every traced call belong to their thread's group root.
            for (Thrown x : exceptions()) {
                Group g = groupOfThread.get(x.thread);
                if (x.frame == null && g != null) t.exceptions[g.node] += x.count;
            }
        }
        t.finishGroups(groupThreads);
        tree = t;
        return t;
    }

    /** A tree of the root and a node for each thread group, in the order of the groups. */
    private PathTree withGroups(Map<Integer, Integer> groupThreads) {
        PathTree t = new PathTree();
        groupThreads.clear();
        for (Group g : groups) {
            g.node = t.add(0, 0);
            t.labels.put(g.node, g.label());
            groupThreads.put(g.node, g.threads);
        }
        return t;
    }

    private Map<Integer, Integer> nodeOfThread() {
        Map<Integer, Integer> nodes = new HashMap<>();
        groupOfThread.forEach((thread, g) -> nodes.put(thread, g.node));
        return nodes;
    }

    /**
     * The collector's call_paths into the tree. A root row (parent 0) with a method is a top call of
     * its thread group; one without is the group's own node.
     */
    private boolean loadPaths(PathTree t) throws SQLException {
        PathTree.LongIntMap nodeOfPath = new PathTree.LongIntMap();
        Map<String, Integer> groupNodes = new HashMap<>();
        List<Object[]> waiting = new ArrayList<>();  // rows that came before their parent's
        int rows = 0;
        try (PreparedStatement ps = prepare("SELECT path, parent, thread_group, method, calls, nanos, throws,"
                + " exceptions FROM call_paths WHERE host = ? ORDER BY path", 1)) {
            try (ResultSet r = ps.executeQuery()) {
                while (r.next()) {
                    rows++;
                    long[] row = {r.getInt(1), r.getInt(2), r.getInt(4), r.getLong(5), r.getLong(6), r.getLong(7),
                        r.getLong(8)};
                    String group = r.getString(3);
                    if (!place(t, row, group, nodeOfPath, groupNodes)) waiting.add(new Object[] {row, group});
                }
            }
        }
        if (rows == 0) return false;
        // The collector writes every node but the root: its bound, if calls went past it.
        t.bound = rows + 1;
        boolean progress = true;
        while (!waiting.isEmpty() && progress) {
            progress = false;
            List<Object[]> still = new ArrayList<>();
            for (Object[] w : waiting) {
                if (place(t, (long[]) w[0], (String) w[1], nodeOfPath, groupNodes)) progress = true;
                else still.add(w);
            }
            waiting = still;
        }
        // What is left has no parent among the rows: no place in the tree.
        return true;
    }

    /** A row of call_paths into the tree, false while its parent is not in: {path, parent, method, ...}. */
    private boolean place(PathTree t, long[] row, String group, PathTree.LongIntMap nodeOfPath,
            Map<String, Integer> groupNodes) {
        int n;
        if (row[1] == 0 && row[2] == 0) {
            n = groupNodes.computeIfAbsent(group == null ? "?" : group, name -> groupNode(t, name));
            groupRows = true;
        } else {
            int parentNode = row[1] == 0 ? groupNodes.computeIfAbsent(group == null ? "?" : group,
                    name -> groupNode(t, name)) : nodeOfPath.get(row[1]);
            if (parentNode < 0) return false;
            n = t.add(parentNode, (int) row[2]);
        }
        nodeOfPath.put(row[0], n);
        if (!t.isGroup(n)) {
            t.calls[n] += row[3];
            t.nanos[n] += row[4];
            t.thrownOut[n] += row[5];
        }
        t.exceptions[n] += row[6];
        return true;
    }

    /** The node of the group a call_paths row names: by its pattern, its label or a thread's name. */
    private int groupNode(PathTree t, String name) {
        for (Group g : groups) {
            if (g.pattern.equals(name) || g.label().equals(name)) return g.node;
        }
        String pattern = pattern(name == null ? "?" : name);
        for (Group g : groups) {
            if (g.pattern.equals(pattern)) return g.node;
        }
        Group g = new Group(pattern, name == null ? "?" : name);
        groups.add(g);
        g.node = t.add(0, 0);
        t.labels.put(g.node, g.label());
        return g.node;
    }

    private List<Thrown> thrown;
    /** Kinds of exceptions read at most, the most frequent first; the rest are counted. */
    static final int MAX_EXCEPTION_ROWS = 100_000;
    long exceptionsUngrouped;

    /**
     * The host's exceptions, alike ones counted together, in the order the first of each arrived.
     */
    List<Thrown> exceptions() throws SQLException {
        if (thrown != null) return thrown;
        List<Thrown> all = new ArrayList<>();
        String sql = "SELECT x.thread, ev.frame, x.class, x.message, x.method, x.where_text, x.bci,"
                + " coalesce(x.line, (SELECT l.line FROM lines l WHERE l.method = x.method AND l.bci <= x.bci"
                + " ORDER BY l.bci DESC LIMIT 1)) AS line, count(*), min(x.rowid) AS first"
                + " FROM exceptions x LEFT JOIN events ev ON ev.host = x.host AND ev.thread = x.thread"
                + " AND ev.seq = x.seq WHERE x.host = ?"
                + " GROUP BY x.thread, ev.frame, x.class, x.message, x.method, x.where_text, x.bci, line";
        // Past the bound, the most frequent kinds, in the order they first came.
        sql = "SELECT * FROM (SELECT * FROM (" + sql + ") ORDER BY 9 DESC, first LIMIT " + MAX_EXCEPTION_ROWS
                + ") ORDER BY first";
        try (PreparedStatement ps = prepare(sql, 1); ResultSet r = ps.executeQuery()) {
            while (r.next()) {
                Thrown x = new Thrown();
                x.thread = r.getInt(1);
                x.frame = r.getObject(2) == null ? null : r.getLong(2);
                x.exceptionClass = r.getString(3);
                x.message = r.getString(4) == null ? "" : r.getString(4);
                x.method = (Integer) r.getObject(5);
                x.whereText = r.getString(6);
                x.bci = (Integer) r.getObject(7);
                x.line = (Integer) r.getObject(8);
                x.count = r.getLong(9);
                all.add(x);
            }
        }
        if (all.size() == MAX_EXCEPTION_ROWS) {
            long grouped = 0;
            for (Thrown x : all) grouped += x.count;
            try (PreparedStatement ps = prepare("SELECT count(*) FROM exceptions WHERE host = ?", 1);
                    ResultSet r = ps.executeQuery()) {
                r.next();
                exceptionsUngrouped = r.getLong(1) - grouped;
            }
        }
        thrown = all;
        return all;
    }

    /**
     * The methods of the calls open at each frame an exception was thrown in, outermost first: at
     * depth k, the last call entered at depth k before the frame.
     */
    Map<String, List<Integer>> exceptionPaths() throws SQLException {
        Map<String, List<Integer>> paths = new HashMap<>();
        String sql = "WITH f AS (SELECT DISTINCT ev.thread, ev.frame, ev.depth FROM exceptions x"
                + " JOIN events ev ON ev.host = x.host AND ev.thread = x.thread AND ev.seq = x.seq"
                + " WHERE x.host = ? AND ev.frame IS NOT NULL AND ev.depth > 0),"
                + " k AS (SELECT thread, frame, unnest(range(1, depth + 1)) AS k FROM f),"
                + " en AS (SELECT thread, depth, seq, method FROM events WHERE host = ? AND kind = 1"
                + " AND thread IN (SELECT thread FROM f))"
                + " SELECT k.thread, k.frame, list(en.method ORDER BY k.k) FROM k ASOF JOIN en"
                + " ON k.thread = en.thread AND k.k = en.depth AND k.frame >= en.seq GROUP BY k.thread, k.frame";
        try (PreparedStatement ps = prepare(sql, 2); ResultSet r = ps.executeQuery()) {
            while (r.next()) {
                Array a = r.getArray(3);
                Object[] ids = (Object[]) a.getArray();
                List<Integer> path = new ArrayList<>(ids.length);
                for (Object id : ids) path.add(((Number) id).intValue());
                paths.put(r.getInt(1) + ":" + r.getLong(2), path);
            }
        }
        return paths;
    }
}
