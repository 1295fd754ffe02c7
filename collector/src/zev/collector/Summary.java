package zev.collector;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.TreeSet;

/**
 * The end-of-trace summary (text), the static HTML page of the call tree and the folded stacks of
 * one host, read from the trace database alone: the collector writes them when a host's trace
 * ends, and the tools rebuild them from the file at any time after.
 */
public final class Summary {
    private static final int MAX_HTML_DEPTH = 300;
    private static final int MAX_HTML_NODES = 20_000;  // the rest of a node's callees show as one

    private Summary() {}

    /** The hosts of the trace, in order. */
    public static List<Integer> hosts(Connection c) throws SQLException {
        List<Integer> hosts = new ArrayList<>();
        try (java.sql.Statement s = c.createStatement();
                ResultSet r = s.executeQuery("SELECT DISTINCT host FROM runs ORDER BY host")) {
            while (r.next()) hosts.add(r.getInt(1));
        }
        return hosts;
    }

    /**
     * The summary of one host: its classes, traced methods, threads, calls per method, hottest call
     * paths and exceptions, at most top lines per table. workingSet, when given, adds a warning
     * for each of its steps that matched no class that loaded. Null when the trace has no such host.
     */
    public static String text(Connection c, int host, int top, String workingSet) throws SQLException {
        Host h = load(c, host);
        return h == null ? null : h.text(top, workingSet);
    }

    /** The page of one host, the summary text below its flame graph. */
    public static void writeHtml(Connection c, int host, Path html, String text) throws SQLException, IOException {
        existing(c, host).writeHtml(html, text);
    }

    /** The folded stacks of one host (see Host.writeCollapsed). */
    public static void writeCollapsed(Connection c, int host, boolean byCalls, boolean hostPrefix, Appendable out)
            throws SQLException, IOException {
        existing(c, host).writeCollapsed(byCalls, hostPrefix, out);
    }

    /** One host read once for its text and its page: a cut trace's tree is rebuilt only once. Null if absent. */
    public static Host load(Connection c, int host) throws SQLException {
        HostTrace h = HostTrace.load(c, host);
        return h == null ? null : new Host(h);
    }

    private static Host existing(Connection c, int host) throws SQLException {
        Host h = load(c, host);
        if (h == null) throw new IllegalArgumentException("no host " + host + " in the trace");
        return h;
    }

    /** One host of a trace. */
    public static final class Host {
        private final HostTrace h;

        private Host(HostTrace h) {
            this.h = h;
        }

        /** See Summary.text. */
        public String text(int top, String workingSet) throws SQLException {
            return Summary.text(h, top, workingSet);
        }

        /** See Summary.writeHtml. */
        public void writeHtml(Path html, String text) throws SQLException, IOException {
            Summary.writeHtml(h, html, text);
        }

        /** See Summary.writeCollapsed. */
        public void writeCollapsed(boolean byCalls, boolean hostPrefix, Appendable out) throws SQLException, IOException {
            Summary.writeCollapsed(h, byCalls, hostPrefix, out);
        }
    }

    private static String text(HostTrace h, int top, String workingSet) throws SQLException {
        int host = h.host;
        StringBuilder out = new StringBuilder();
        out.append("== zev summary: ").append(h.client).append(" (host ").append(host).append(") ==\n");
        if (h.registered == null) out.append("(no agent connection matched this trace)\n");
        out.append(String.format("classes registered:                 %d\n", h.registered == null ? 0 : h.registered));
        out.append(String.format("classes instrumented in this run:   %d\n",
                h.instrumented == null ? 0 : h.instrumented));
        classes(h, out);
        long threads = h.groupOfThread.size();
        out.append(String.format("threads traced: %d, events: %d\n", threads, events(h)));
        if (h.groups.size() < threads) {
            List<HostTrace.Group> groups = new ArrayList<>(h.groups);
            groups.sort((a, b) -> a.threads != b.threads ? Integer.compare(b.threads, a.threads)
                    : a.pattern.compareTo(b.pattern));
            List<String> names = new ArrayList<>();
            for (int i = 0; i < Math.min(top, groups.size()); i++) {
                names.add(groups.get(i).pattern + " " + groups.get(i).threads);
            }
            if (groups.size() > top) names.add("(" + (groups.size() - top) + " more names)");
            out.append("threads by name: ").append(String.join(", ", names)).append('\n');
        }
        lost(h, out);
        if ("halt".equals(h.ending)) {
            out.append("run ended by Runtime.halt: the exit hooks did not run; the trace has what"
                    + " the runtime sent\n");
        }
        long calls = callsPerMethod(h, top, out);
        hottestPaths(h, top, out);
        PathTree tree = h.tree();
        long kept = 0;
        for (int n = 1; n < tree.size; n++) if (!tree.isGroup(n)) kept += tree.calls[n];
        if (calls > kept) {
            out.append(String.format("%10d  calls past the %d call paths kept, folded into their callers\n",
                    calls - kept, tree.bound));
        }
        exceptions(h, top, out);
        if (workingSet != null) {
            for (String w : WorkingSet.unmatched(workingSet, loadedClasses(h))) {
                out.append("warning: ").append(w).append('\n');
            }
        }
        if (h.agentProblem != null) out.append("agent connection: ").append(h.agentProblem).append('\n');
        if (h.problem != null) out.append("trace channel: ").append(h.problem).append('\n');
        // A session the runtime never reached ends cut without a problem: no channel had one.
        if (h.ending == null || h.ending.equals("cut") && h.problem == null) {
            out.append("trace: none (the runtime opened no trace channel)\n");
        }
        return out.toString();
    }

    /** Every event but the arguments (which belong to their entry). */
    private static long events(HostTrace h) throws SQLException {
        try (PreparedStatement ps = h.prepare("SELECT count(*) FROM events WHERE host = ? AND kind <> 5", 1);
                ResultSet r = ps.executeQuery()) {
            r.next();
            return r.getLong(1);
        }
    }

    /** Classes left unchanged (this run's and those the agent's cache names by their record), traced ids. */
    private static void classes(HostTrace h, StringBuilder out) throws SQLException {
        Map<String, Integer> reasons = new TreeMap<>();
        Set<String> declinedHere = new HashSet<>();
        try (PreparedStatement ps = h.prepare("SELECT class, reason FROM classes WHERE host = ? AND NOT instrumented"
                + " AND reason IS NOT NULL", 1); ResultSet r = ps.executeQuery()) {
            while (r.next()) {
                // Only registered: not a class the collector left unchanged.
                if (r.getString(2).endsWith(AgentConnection.REGISTERED_ONLY)) continue;
                declinedHere.add(dotted(r.getString(1)));
                reasons.merge(r.getString(2), 1, Integer::sum);
            }
        }
        Set<String> instrumentedHere = new HashSet<>();
        try (PreparedStatement ps = h.prepare("SELECT DISTINCT class FROM classes WHERE host = ? AND instrumented", 1);
                ResultSet r = ps.executeQuery()) {
            while (r.next()) instrumentedHere.add(dotted(r.getString(1)));
        }
        int records = 0;
        int reported = 0;
        int fromCache = 0;
        Set<String> cachedClasses = new HashSet<>();
        try (PreparedStatement ps = h.prepare("SELECT DISTINCT method FROM traced WHERE host = ?", 1);
                ResultSet r = ps.executeQuery()) {
            while (r.next()) {
                HostTrace.Method m = h.methods.get(r.getInt(1));
                if (m != null && m.isDecline()) {
                    records++;
                    if (!declinedHere.contains(dotted(m.className))) reasons.merge(m.desc, 1, Integer::sum);
                    continue;
                }
                reported++;
                if (m != null && instrumentedHere.contains(dotted(m.className))) continue;
                fromCache++;
                cachedClasses.add(m == null ? "?" : m.className);
            }
        }
        int declined = 0;
        for (int n : reasons.values()) declined += n;
        out.append(String.format("classes left unchanged:             %d", declined));
        if (declined > 0) {
            List<String> why = new ArrayList<>();
            reasons.forEach((k, v) -> why.add(k + ": " + v));
            out.append("  (").append(String.join("; ", why)).append(')');
        }
        out.append('\n');
        out.append(String.format("traced methods reported:            %d  (this run's classes: %d;"
                + " from the agent's cache: %d, in %d classes)\n",
                reported, reported - fromCache, fromCache, cachedClasses.size()));
    }

    private static String dotted(String className) {
        return className == null ? "?" : className.replace('/', '.');
    }

    private static void lost(HostTrace h, StringBuilder out) throws SQLException {
        long lost = 0;
        List<String> why = new ArrayList<>();
        try (PreparedStatement ps = h.prepare("SELECT reason, sum(events) FROM lost WHERE host = ? GROUP BY reason"
                + " ORDER BY min(rowid)", 1); ResultSet r = ps.executeQuery()) {
            while (r.next()) {
                lost += r.getLong(2);
                why.add(r.getString(1) + ": " + r.getLong(2));
            }
        }
        if (!why.isEmpty()) {
            out.append("events lost: ").append(lost).append("  (").append(String.join("; ", why)).append(")\n");
        }
    }

    /** Returns the number of calls. */
    private static long callsPerMethod(HostTrace h, int top, StringBuilder out) throws SQLException {
        out.append("calls per method:\n");
        List<long[]> calls = new ArrayList<>();
        try (PreparedStatement ps = h.prepare("SELECT method, count(*) FROM events WHERE host = ? AND kind = 1"
                + " GROUP BY method", 1); ResultSet r = ps.executeQuery()) {
            while (r.next()) calls.add(new long[] {r.getInt(1), r.getLong(2)});
        }
        Map<Long, String> labels = new HashMap<>();
        for (long[] c : calls) labels.put(c[0], h.label((int) c[0]));
        calls.sort((a, b) -> a[1] != b[1] ? Long.compare(b[1], a[1]) : labels.get(a[0]).compareTo(labels.get(b[0])));
        for (int i = 0; i < Math.min(top, calls.size()); i++) {
            out.append(String.format("%10d  %s\n", calls.get(i)[1], labels.get(calls.get(i)[0])));
        }
        if (calls.size() > top) out.append(String.format("%10s  (%d more methods)\n", "", calls.size() - top));
        long all = 0;
        for (long[] c : calls) all += c[1];
        return all;
    }

    /**
     * Calls per call path, each run of one method (recursion) folded into one step, and recursion
     * through a bridge the same way: a method that comes back with one step of its class and name
     * between (the bridge of a generic interface and the method it calls, or two overloads calling
     * each other) returns to the step it had.
     */
    private static void hottestPaths(HostTrace h, int top, StringBuilder out) throws SQLException {
        out.append("hottest call paths (recursion folded):\n");
        PathTree t = h.tree();
        // A folded path is an id: (the folded path of the parent, method), unless the method repeats.
        int[] folded = new int[t.size];
        int[] stepParent = new int[1024];
        int[] stepMethod = new int[1024];
        long[] sums = new long[1024];
        int steps = 1;  // id 0: no path
        PathTree.LongIntMap ids = new PathTree.LongIntMap();
        for (int n : t.topDown()) {
            if (n == 0 || t.isGroup(n)) continue;
            int p = t.parent[n];
            int parentId = t.isGroup(p) ? 0 : folded[p];
            int id;
            int grandId = parentId == 0 ? 0 : stepParent[parentId];
            if (parentId != 0 && stepMethod[parentId] == t.method[n]) {
                id = parentId;
            } else if (grandId != 0 && stepMethod[grandId] == t.method[n]
                    && sameName(h, stepMethod[parentId], t.method[n])) {
                id = grandId;
            } else {
                long key = ((long) parentId << 32) | (t.method[n] & 0xffffffffL);
                id = ids.get(key);
                if (id < 0) {
                    if (steps == sums.length) {
                        stepParent = Arrays.copyOf(stepParent, steps * 2);
                        stepMethod = Arrays.copyOf(stepMethod, steps * 2);
                        sums = Arrays.copyOf(sums, steps * 2);
                    }
                    id = steps++;
                    stepParent[id] = parentId;
                    stepMethod[id] = t.method[n];
                    ids.put(key, id);
                }
            }
            folded[n] = id;
            sums[id] += t.calls[n];
        }
        int paths = steps - 1;
        if (paths == 0) return;
        long[] counts = Arrays.copyOfRange(sums, 1, steps);
        Arrays.sort(counts);
        long threshold = counts[Math.max(0, paths - top)];
        List<Object[]> shown = new ArrayList<>();
        int ties = 0;
        for (int id = 1; id <= paths; id++) {
            long n = sums[id];
            // Of very many paths tied with the last shown, the first ones seen.
            if (n < threshold || n == threshold && ties++ >= 1000) continue;
            List<Integer> methods = new ArrayList<>();
            for (int x = id; x != 0; x = stepParent[x]) methods.add(0, stepMethod[x]);
            shown.add(new Object[] {n, path(h, methods)});
        }
        shown.sort((a, b) -> !a[0].equals(b[0]) ? Long.compare((Long) b[0], (Long) a[0])
                : ((String) a[1]).compareTo((String) b[1]));
        int printed = Math.min(top, shown.size());
        for (int i = 0; i < printed; i++) {
            out.append(String.format("%10d  %s\n", shown.get(i)[0], shown.get(i)[1]));
        }
        if (paths > printed) out.append(String.format("%10s  (%d more paths)\n", "", paths - printed));
    }

    private static String path(HostTrace h, List<Integer> ids) {
        if (ids.isEmpty()) return "(no traced caller)";
        StringBuilder sb = new StringBuilder();
        for (int id : ids) {
            if (sb.length() > 0) sb.append(" > ");
            sb.append(h.shortLabel(id));
        }
        return sb.toString();
    }

    /** The characters an exception's path takes before its middle is left out. */
    static final int EXCEPTION_PATH_WIDTH = 100;

    /**
     * The frames' labels for shortPath, recursion through a bridge (two methods of one class and
     * name calling each other) as one step: "[Node.compareTo(java.lang.Object) > Node.compareTo(Node)] (x3)".
     */
    private static String exceptionPath(HostTrace h, List<Integer> ids) {
        if (ids.isEmpty()) return "(no traced caller)";
        List<String> labels = new ArrayList<>(ids.size());
        for (int i = 0; i < ids.size(); ) {
            int a = ids.get(i);
            int j = i + 2;
            if (j < ids.size() && ids.get(i + 1) != a && sameName(h, a, ids.get(i + 1))) {
                while (j < ids.size() && ids.get(j).equals(ids.get(j - 2))) j++;
            }
            int pairs = (j - i) / 2;
            if (j - i >= 3 && pairs >= 2) {
                labels.add("[" + h.shortLabel(a) + " > " + h.shortLabel(ids.get(i + 1)) + "] (x" + pairs + ")");
                i += 2 * pairs;
            } else {
                labels.add(h.shortLabel(a));
                i++;
            }
        }
        return shortPath(labels, EXCEPTION_PATH_WIDTH);
    }

    /** Two methods of one class with one name (a bridge and its method, or two overloads). */
    private static boolean sameName(HostTrace h, int a, int b) {
        HostTrace.Method x = h.methods.get(a);
        HostTrace.Method y = h.methods.get(b);
        return x != null && y != null && x.className.equals(y.className) && x.name.equals(y.name);
    }

    /**
     * Frames outermost first, each run of one method (recursion) as one step with its depth
     * ("Fib.fib (x12)"); a path longer than width keeps its outermost step and as many of the
     * innermost as fit (at least the two where it was thrown), the steps between counted.
     */
    static String shortPath(List<String> frames, int width) {
        List<String> steps = new ArrayList<>();
        for (int i = 0; i < frames.size(); ) {
            int j = i;
            while (j < frames.size() && frames.get(j).equals(frames.get(i))) j++;
            steps.add(j - i == 1 ? frames.get(i) : frames.get(i) + " (x" + (j - i) + ")");
            i = j;
        }
        String whole = String.join(" > ", steps);
        if (whole.length() <= width || steps.size() <= 3) return whole;
        String shown = elided(steps, 2);
        for (int inner = 3; inner < steps.size() - 1; inner++) {
            String longer = elided(steps, inner);
            if (longer.length() > width) break;
            shown = longer;
        }
        return shown;
    }

    /** The outermost step, the count of those left out, and the innermost ones. */
    private static String elided(List<String> steps, int inner) {
        int n = steps.size();
        return steps.get(0) + " > ... " + (n - 1 - inner) + " more > " + String.join(" > ", steps.subList(n - inner, n));
    }

    private static void exceptions(HostTrace h, int top, StringBuilder out) throws SQLException {
        Map<String, long[]> traced = new LinkedHashMap<>();
        Map<String, long[]> other = new LinkedHashMap<>();
        List<HostTrace.Thrown> all = h.exceptions();
        Map<String, List<Integer>> paths = all.isEmpty() ? Map.of() : h.exceptionPaths();
        // Alike exceptions of one thread-name group count together; the label then names the
        // threads that threw them, not every thread of the group.
        Map<String, Set<Integer>> throwers = new HashMap<>();
        Map<String, String[]> parts = new HashMap<>();
        for (HostTrace.Thrown x : all) {
            List<Integer> at = x.frame == null ? List.of() : paths.getOrDefault(x.thread + ":" + x.frame, List.of());
            String head = x.exceptionClass + (x.message.isEmpty() ? "" : ": " + x.message) + "\n"
                    + "thrown in " + where(h, x) + "\n";
            String path = exceptionPath(h, at);
            String key = head + h.threadGroupKey(x.thread) + "\u0000" + path;
            (x.method != null ? traced : other).computeIfAbsent(key, k -> new long[1])[0] += x.count;
            throwers.computeIfAbsent(key, k -> new TreeSet<>()).add(x.thread);
            parts.putIfAbsent(key, new String[] {head, path});
        }
        out.append("exceptions in traced methods: ").append(count(traced)).append('\n');
        groups(out, labelled(h, traced, throwers, parts), top);
        out.append("exceptions elsewhere: ").append(count(other)).append('\n');
        groups(out, labelled(h, other, throwers, parts), Math.min(top, 5));
        if (h.exceptionsUngrouped > 0) {
            out.append("exceptions not grouped (past ").append(HostTrace.MAX_EXCEPTION_ROWS).append(" kinds): ")
                    .append(h.exceptionsUngrouped).append('\n');
        }
    }

    /** The groups with their thread line written: "thread NAME, path P" or "thread w-* (N threads), path P". */
    private static Map<String, long[]> labelled(HostTrace h, Map<String, long[]> groups,
            Map<String, Set<Integer>> throwers, Map<String, String[]> parts) {
        Map<String, long[]> out = new LinkedHashMap<>();
        for (Map.Entry<String, long[]> g : groups.entrySet()) {
            String[] p = parts.get(g.getKey());
            out.computeIfAbsent(p[0] + "thread " + h.threadsLabel(throwers.get(g.getKey())) + ", path " + p[1],
                    k -> new long[1])[0] += g.getValue()[0];
        }
        return out;
    }

    /** Method, original bytecode index and line of a throw. */
    static String where(HostTrace h, HostTrace.Thrown x) {
        String at;
        if (x.method != null) {
            at = h.label(x.method);
        } else {
            at = whereText(x.whereText);
        }
        // An exception the probes met raised elsewhere has its line from its stack trace, no index.
        if (x.bci != null) at += " at bytecode " + x.bci;
        if (x.line != null && x.line > 0) at += ", line " + x.line;
        return at;
    }

    /** "java.lang.Class.forName(Ljava/lang/String;)Ljava/lang/Class;" as java.lang.Class.forName(java.lang.String). */
    static String whereText(String text) {
        if (text == null) return "?";
        int open = text.indexOf('(');
        int dot = open < 0 ? -1 : text.lastIndexOf('.', open);
        if (dot <= 0) return text;
        String cls = text.substring(0, dot);
        if (cls.startsWith("L") && cls.endsWith(";")) cls = cls.substring(1, cls.length() - 1);
        return HostTrace.pretty(cls, text.substring(dot + 1, open), text.substring(open));
    }

    private static long count(Map<String, long[]> groups) {
        long n = 0;
        for (long[] c : groups.values()) n += c[0];
        return n;
    }

    /** The most frequent groups first (in the order first thrown among equals), at most limit. */
    private static void groups(StringBuilder out, Map<String, long[]> groups, int limit) {
        List<Map.Entry<String, long[]>> ordered = new ArrayList<>(groups.entrySet());
        ordered.sort((a, b) -> Long.compare(b.getValue()[0], a.getValue()[0]));
        int shown = 0;
        for (Map.Entry<String, long[]> g : ordered) {
            if (shown++ == limit) {
                out.append(String.format("%10s  (%d more)\n", "", groups.size() - limit));
                break;
            }
            String[] lines = g.getKey().split("\n");
            out.append(String.format("%10d  %s\n", g.getValue()[0], lines[0]));
            for (int i = 1; i < lines.length; i++) out.append(String.format("%10s    %s\n", "", lines[i]));
        }
    }

    private static Set<String> loadedClasses(HostTrace h) throws SQLException {
        Set<String> loaded = new HashSet<>();
        try (PreparedStatement ps = h.prepare("SELECT DISTINCT class FROM classes WHERE host = ? UNION"
                + " SELECT DISTINCT m.class FROM traced t JOIN methods m ON m.method = t.method WHERE t.host = ?", 2);
                ResultSet r = ps.executeQuery()) {
            while (r.next()) if (r.getString(1) != null) loaded.add(r.getString(1).replace('.', '/'));
        }
        return loaded;
    }

    // ---- The page ----

    /** The self-contained page: a flame graph of the host's call tree above the summary text. */
    private static void writeHtml(HostTrace h, Path html, String text) throws SQLException, IOException {
        int host = h.host;
        PathTree t = h.tree();
        long[] subtree = t.subtreeCalls();
        StringBuilder json = new StringBuilder();
        node(h, t, subtree, json, 0, 0, new int[1]);
        String title = "zev trace: " + h.client + " (host " + host + ")";
        String page = SummaryPage.HTML.replace("@TITLE@", escape(title))
                .replace("@SUMMARY@", escape(text))
                .replace("@DATA@", json.toString().replace("</", "<\\/"));
        Files.writeString(html, page, StandardCharsets.UTF_8);
    }

    private static void node(HostTrace h, PathTree t, long[] subtree, StringBuilder json, int n, int depth,
            int[] written) {
        written[0]++;
        String name = t.method[n] == 0 ? t.labels.getOrDefault(n, "?") : h.label(t.method[n]);
        json.append("{\"n\":").append(quote(name)).append(",\"c\":").append(t.calls[n]).append(",\"s\":")
                .append(subtree[n]).append(",\"t\":").append(t.nanos[n]).append(",\"x\":")
                .append(t.exceptions[n]).append(",\"o\":").append(t.thrownOut[n]);
        if (t.firstChild(n) >= 0) {
            json.append(",\"k\":[");
            if (depth >= MAX_HTML_DEPTH) {
                long calls = 0;
                long nanos = 0;
                for (int k = t.firstChild(n); k >= 0; k = t.nextSibling(k)) {
                    calls += subtree[k];
                    nanos += t.nanos[k];
                }
                json.append("{\"n\":\"(deeper calls)\",\"c\":").append(calls).append(",\"s\":").append(calls)
                        .append(",\"t\":").append(nanos).append(",\"x\":0,\"o\":0}");
            } else {
                boolean first = true;
                long moreCalls = 0;
                long moreNanos = 0;
                for (int k = t.firstChild(n); k >= 0; k = t.nextSibling(k)) {
                    if (written[0] >= MAX_HTML_NODES) {
                        moreCalls += subtree[k];
                        moreNanos += t.nanos[k];
                        continue;
                    }
                    if (!first) json.append(',');
                    first = false;
                    node(h, t, subtree, json, k, depth + 1, written);
                }
                if (moreCalls > 0) {
                    if (!first) json.append(',');
                    json.append("{\"n\":\"(more calls)\",\"c\":").append(moreCalls).append(",\"s\":")
                            .append(moreCalls).append(",\"t\":").append(moreNanos).append(",\"x\":0,\"o\":0}");
                }
            }
            json.append(']');
        }
        json.append('}');
    }

    /** demo.Parser.parse(java.lang.String) for demo.Parser, parse, (Ljava/lang/String;)I. */
    public static String pretty(String className, String name, String desc) {
        return HostTrace.pretty(className, name, desc);
    }

    /** The method of a where_text ("Class.name(desc)") as Java shows it. */
    public static String whereTextLabel(String text) {
        return whereText(text);
    }

    /** A JSON string, or null. */
    public static String json(String text) {
        if (text == null) return "null";
        StringBuilder sb = new StringBuilder("\"");
        for (char ch : text.toCharArray()) {
            if (ch == '"' || ch == '\\') sb.append('\\').append(ch);
            else if (ch < 0x20 || ch == 0x2028 || ch == 0x2029) sb.append(String.format("\\u%04x", (int) ch));
            else sb.append(ch);
        }
        return sb.append('"').toString();
    }

    static String quote(String text) {
        StringBuilder sb = new StringBuilder("\"");
        for (char ch : text.toCharArray()) {
            if (ch == '"' || ch == '\\') sb.append('\\').append(ch);
            else if (ch < 0x20 || ch == '<' || ch == '>' || ch == '&') sb.append(String.format("\\u%04x", (int) ch));
            else sb.append(ch);
        }
        return sb.append('"').toString();
    }

    static String escape(String text) {
        return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;");
    }

    // ---- Folded stacks ----

    /**
     * One line per call path, "group;pkg.C.m;pkg.D.n VALUE", frames outermost first and the group of
     * threads as the first frame (prefixed with the client and host when hostPrefix): VALUE is the
     * path's own time in nanoseconds (its time less its callees'), or its number of calls when
     * byCalls. Paths whose value is 0 are left out, as the format wants.
     */
    private static void writeCollapsed(HostTrace h, boolean byCalls, boolean hostPrefix, Appendable out)
            throws SQLException, IOException {
        int host = h.host;
        PathTree t = h.tree();
        String prefix = hostPrefix ? frame(h.client + " (host " + host + ")") + ";" : "";
        String[] stackOf = new String[t.size];
        for (int n : t.preOrder()) {
            if (n == 0) continue;
            String own = t.isGroup(n) ? frame(t.labels.getOrDefault(n, "?")) : frame(collapsedLabel(h, t.method[n]));
            stackOf[n] = t.parent[n] == 0 ? prefix + own : stackOf[t.parent[n]] + ";" + own;
            if (t.isGroup(n)) continue;
            long value;
            if (byCalls) {
                value = t.calls[n];
            } else {
                long callees = 0;
                for (int k = t.firstChild(n); k >= 0; k = t.nextSibling(k)) callees += t.nanos[k];
                value = Math.max(0, t.nanos[n] - callees);
            }
            if (value > 0) out.append(stackOf[n]).append(' ').append(Long.toString(value)).append('\n');
            // A leaf's stack is not needed again.
            if (t.firstChild(n) < 0) stackOf[n] = null;
        }
    }

    /** pkg.C.m, with its parameter types (no blanks) where the name is overloaded. */
    private static String collapsedLabel(HostTrace h, int id) {
        HostTrace.Method m = h.methods.get(id);
        if (m == null) return "method#" + id;
        String shortName = h.shortLabel(id);
        int open = shortName.indexOf('(');
        String params = open < 0 ? "" : shortName.substring(open).replace(", ", ",").replace(" returns ", ":");
        return m.className + "." + m.name + params;
    }

    /** A frame name cannot hold the separators of the format. */
    private static String frame(String name) {
        return name.replace(';', ':').replace('\n', ' ');
    }
}
