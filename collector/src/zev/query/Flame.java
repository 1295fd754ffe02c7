package zev.query;

import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.PriorityQueue;

/**
 * The flame graph of a host: its call tree from call_paths (the collector's, threads named alike
 * folded into one root), or rebuilt from the first events of each thread when the trace has no
 * call tree (cut before its end). At most MAX_NODES paths are sent, the heaviest first, each with
 * its parents.
 */
final class Flame {
    static final int MAX_NODES = 3000;
    static final int MAX_PATHS = 1_000_000;
    /** Events read to rebuild a tree from events, over all threads. */
    static final long REBUILD_EVENTS = 2_000_000;
    private static final int REBUILD_NODES = 200_000;

    private Flame() {}

    static final class Node {
        final long id;
        final Integer method;
        final String label;
        final List<Node> children = new ArrayList<>();
        final Map<Integer, Node> byMethod = new HashMap<>();
        Node parent;
        long calls;
        long nanos;
        long throwsOut;

        Node(long id, Integer method, String label) {
            this.id = id;
            this.method = method;
            this.label = label;
        }

        void add(Node child) {
            child.parent = this;
            children.add(child);
            if (child.method != null) byMethod.putIfAbsent(child.method, child);
        }
    }

    static String answer(TraceView trace, Params p) throws PageServer.ApiError, SQLException {
        int host = trace.host(p);
        TraceView.HostInfo info = trace.info(host);
        Node root = new Node(0, null, "all threads");
        boolean partial;
        String source;
        if (info.hasCallPaths) {
            source = "call_paths";
            partial = fromCallPaths(trace, host, root);
        } else {
            source = "events";
            partial = fromEvents(trace, host, info, root);
        }
        for (Node group : root.children) {
            if (group.method == null && group.nanos == 0) for (Node c : group.children) group.nanos += c.nanos;
            root.nanos += group.nanos;
        }
        List<Node> shown = heaviest(root, MAX_NODES);
        List<Integer> methodIds = new ArrayList<>();
        for (Node n : shown) if (n.method != null) methodIds.add(n.method);
        Map<Integer, TraceView.MethodName> names = trace.methods(methodIds);
        Json j = new Json().object().field("host", host).field("source", source).field("partial", partial)
                .field("shown", shown.size()).key("nodes").array();
        for (Node n : shown) {
            j.array().value(n.id).value(n.parent == null ? null : n.parent.id)
                    .value(n.method == null ? n.label : trace.methodLabel(names, n.method))
                    .value(n.calls).value(n.nanos).value(n.throwsOut).value(n.method == null).end();
        }
        return j.end().end().toString();
    }

    /** The root and the heaviest paths under it, at most max of them, every path's parent included. */
    static List<Node> heaviest(Node root, int max) {
        List<Node> out = new ArrayList<>();
        PriorityQueue<Node> next = new PriorityQueue<>((a, b) -> Long.compare(b.nanos, a.nanos));
        next.add(root);
        while (!next.isEmpty() && out.size() < max) {
            Node n = next.poll();
            out.add(n);
            next.addAll(n.children);
        }
        return out;
    }

    private static boolean fromCallPaths(TraceView trace, int host, Node root) throws SQLException {
        List<Object[]> rows = trace.rows("SELECT path, parent, thread_group, method, calls, nanos, throws FROM call_paths "
                + "WHERE host = ? ORDER BY path LIMIT ?", host, MAX_PATHS + 1);
        boolean partial = rows.size() > MAX_PATHS;
        Map<Long, Node> byPath = new HashMap<>();
        Map<String, Node> groups = new LinkedHashMap<>();
        for (Object[] r : rows.subList(0, Math.min(rows.size(), MAX_PATHS))) {
            Integer method = TraceView.asInt(r[3]);
            if (method != null && method == 0) method = null;
            Node n = new Node(TraceView.asLong(r[0]), method, TraceView.asString(r[2]));
            n.calls = nz(r[4]);
            n.nanos = nz(r[5]);
            n.throwsOut = nz(r[6]);
            byPath.put(n.id, n);
        }
        for (Object[] r : rows.subList(0, Math.min(rows.size(), MAX_PATHS))) {
            Node n = byPath.get(TraceView.asLong(r[0]));
            long parent = TraceView.asLong(r[1]) == null ? 0 : TraceView.asLong(r[1]);
            if (parent != 0) {
                Node pn = byPath.get(parent);
                if (pn != null) pn.add(n);
                else partial = true;
            } else if (n.method == null) {
                root.add(n);  // the group's own row
            } else {
                // A root that is a method: the threads of its group are one node above it.
                String g = n.label == null ? "threads" : n.label;
                Node group = groups.computeIfAbsent(g, k -> {
                    Node made = new Node(-(groups.size() + 1), null, k);
                    root.add(made);
                    return made;
                });
                group.add(n);
            }
        }
        return partial;
    }

    private static final class Frame {
        final Node node;
        final int method;
        final long entered;
        final boolean counted;

        Frame(Node node, int method, long entered, boolean counted) {
            this.node = node;
            this.method = method;
            this.entered = entered;
            this.counted = counted;
        }
    }

    /**
     * Rebuilds the tree from each thread's first events. An exit closes the frames above the
     * latest one of its method (their exits were skipped by an exception); one with no such frame
     * is ignored. Past REBUILD_NODES paths, new paths fold into their parent.
     */
    private static boolean fromEvents(TraceView trace, int host, TraceView.HostInfo info, Node root) throws SQLException {
        int threads = Math.max(1, info.threads.size());
        long perThread = Math.max(10_000, REBUILD_EVENTS / threads);
        boolean partial = false;
        for (TraceView.ThreadInfo t : info.threads.values()) if (t.events > perThread) partial = true;
        Map<String, Node> groups = new LinkedHashMap<>();
        Map<String, Integer> groupThreads = new HashMap<>();
        int[] nodes = {0};
        try (PreparedStatement st = trace.prepare("SELECT thread, kind, method, time FROM events "
                + "WHERE host = ? AND kind IN (1, 2, 3) AND seq < ? ORDER BY thread, seq")) {
            st.setInt(1, host);
            st.setLong(2, perThread);
            st.setFetchSize(10_000);
            try (ResultSet rs = st.executeQuery()) {
                int current = Integer.MIN_VALUE;
                Node top = null;
                ArrayDeque<Frame> stack = new ArrayDeque<>();
                long last = 0;
                while (rs.next()) {
                    int thread = rs.getInt(1);
                    if (thread != current || top == null) {
                        close(stack, last);
                        current = thread;
                        TraceView.ThreadInfo ti = info.threads.get(thread);
                        String name = ti == null ? "thread " + thread : ti.name;
                        String pattern = pattern(name);
                        groupThreads.merge(pattern, 1, Integer::sum);
                        top = groups.computeIfAbsent(pattern, k -> {
                            Node g = new Node(-(groups.size() + 1), null, name);
                            root.add(g);
                            return g;
                        });
                    }
                    int kind = rs.getInt(2);
                    int method = rs.getInt(3);
                    long time = rs.getLong(4);
                    last = time;
                    if (kind == 1) {
                        Node parent = stack.isEmpty() ? top : stack.peek().node;
                        Node child = parent.byMethod.get(method);
                        if (child == null && nodes[0] < REBUILD_NODES) {
                            child = new Node(++nodes[0], method, null);
                            parent.add(child);
                        }
                        if (child == null) {
                            partial = true;
                            stack.push(new Frame(parent, method, time, false));
                        } else {
                            child.calls++;
                            stack.push(new Frame(child, method, time, true));
                        }
                    } else {
                        boolean open = !stack.isEmpty() && stack.peek().method == method;
                        if (!open) for (Frame f : stack) if (f.method == method) open = true;
                        if (!open) continue;
                        while (true) {
                            Frame f = stack.pop();
                            if (f.counted) f.node.nanos += time - f.entered;
                            if (f.method == method) {
                                if (kind == 3 && f.counted) f.node.throwsOut++;
                                break;
                            }
                        }
                    }
                }
                close(stack, last);
            }
        }
        Map<String, Node> relabel = new HashMap<>(groups);
        root.children.clear();
        for (Map.Entry<String, Node> e : relabel.entrySet()) {
            int n = groupThreads.get(e.getKey());
            Node old = e.getValue();
            Node g = new Node(old.id, null, n == 1 ? old.label : e.getKey() + " (" + n + " threads)");
            for (Node c : old.children) g.add(c);
            root.add(g);
        }
        root.children.sort((a, b) -> Long.compare(b.id, a.id));
        return partial;
    }

    private static void close(ArrayDeque<Frame> stack, long at) {
        while (!stack.isEmpty()) {
            Frame f = stack.pop();
            if (f.counted) f.node.nanos += at - f.entered;
        }
    }

    /** "worker-17" is "worker-*": threads that differ only in their trailing number fold together. */
    static String pattern(String name) {
        int end = name.length();
        while (end > 0 && Character.isDigit(name.charAt(end - 1))) end--;
        return end == name.length() || end == 0 ? name : name.substring(0, end) + "*";
    }

    private static long nz(Object o) {
        Long l = TraceView.asLong(o);
        return l == null ? 0 : l;
    }
}
