package zev.collector;

import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * The call tree rebuilt from entry and exit events, one subtree per group of threads whose names
 * differ only in their trailing number (pool-1-thread-3, virtual-812), so that thousands of
 * short threads make one root, not thousands. An exit that does not
 * match the top of the stack closes the frames above its method (those left by an exception that
 * bypassed their exit probes); an exit with no matching frame is ignored.
 */
final class CallTree {
    static final class Node {
        final int method;  // 0 for a thread group's root
        String label;  // the group's name, for a thread group's root
        final Node parent;
        final Map<Integer, Node> children = new LinkedHashMap<>();
        long calls;
        long nanos;
        long thrownOut;  // exits by an exception
        List<Exception> exceptions;

        Node(int method, String label, Node parent) {
            this.method = method;
            this.label = label;
            this.parent = parent;
        }

        Node child(int id) {
            Node c = children.get(id);
            if (c == null) {
                c = new Node(id, null, this);
                children.put(id, c);
            }
            return c;
        }
    }

    /** One exception event, placed where the thread stood when it was thrown. */
    static final class Exception {
        String thread;  // the thread's name, or its group's once finish has run
        String methodName;
        String methodSig;
        String classSig;
        int location;
        String exceptionClass;
        String message;
        long objectId;
        Node at;
        Group group;
    }

    private static final class Frame {
        final Node node;
        final long entered;

        Frame(Node node, long entered) {
            this.node = node;
            this.entered = entered;
        }
    }

    /** Threads whose names share a pattern, and their one root in the tree. */
    static final class Group {
        final String pattern;
        final String firstName;
        final Node root;
        long threads;

        Group(String pattern, String firstName, Node root) {
            this.pattern = pattern;
            this.firstName = firstName;
            this.root = root;
        }

        /** The name of its one thread, or the pattern with the number of threads. */
        String label() {
            return threads == 1 ? firstName : pattern + " (" + threads + " threads)";
        }
    }

    private static final class ThreadState {
        final Node root;
        final Group group;
        final ArrayDeque<Frame> stack = new ArrayDeque<>();
        long first = Long.MAX_VALUE;
        long last = Long.MIN_VALUE;

        ThreadState(Group group) {
            this.group = group;
            this.root = group.root;
        }
    }

    final Node root = new Node(0, "all threads", null);
    final Map<Integer, Long> callsByMethod = new HashMap<>();
    final List<Exception> exceptions = new ArrayList<>();
    long events;
    // Threads still running (or not yet reported ended); an ended one keeps only its group's count.
    private final Map<Integer, ThreadState> threads = new LinkedHashMap<>();
    private final Map<String, Group> groups = new LinkedHashMap<>();
    private long threadsSeen;

    private ThreadState thread(int thread, String name) {
        ThreadState t = threads.get(thread);
        if (t == null) {
            String pattern = pattern(name);
            Group g = groups.get(pattern);
            if (g == null) {
                Node n = new Node(0, name, root);
                root.children.put(-(groups.size() + 1), n);
                g = new Group(pattern, name, n);
                groups.put(pattern, g);
            }
            g.threads++;
            threadsSeen++;
            t = new ThreadState(g);
            threads.put(thread, t);
        }
        return t;
    }

    /** The name with its trailing number made a star: "worker-17" is "worker-*". */
    static String pattern(String name) {
        int end = name.length();
        while (end > 0 && Character.isDigit(name.charAt(end - 1))) end--;
        return end == name.length() || end == 0 ? name : name.substring(0, end) + "*";
    }

    int threadCount() {
        return (int) Math.min(Integer.MAX_VALUE, threadsSeen);
    }

    /** The groups, most threads first. */
    List<Group> groups() {
        List<Group> all = new ArrayList<>(groups.values());
        all.sort((a, b) -> a.threads != b.threads ? Long.compare(b.threads, a.threads)
                : a.pattern.compareTo(b.pattern));
        return all;
    }

    /** The thread has ended: frames it left open close at its last event, and its state goes. */
    void threadDone(int thread) {
        ThreadState t = threads.remove(thread);
        if (t != null) close(t);
    }

    private static void close(ThreadState t) {
        while (!t.stack.isEmpty()) {
            Frame f = t.stack.pop();
            f.node.nanos += t.last - f.entered;
        }
    }

    void enter(int thread, String name, int id, long nanos) {
        ThreadState t = thread(thread, name);
        seen(t, nanos);
        Node parent = t.stack.isEmpty() ? t.root : t.stack.peek().node;
        Node n = parent.child(id);
        n.calls++;
        callsByMethod.merge(id, 1L, Long::sum);
        t.stack.push(new Frame(n, nanos));
    }

    void exit(int thread, String name, int id, long nanos, boolean thrown) {
        ThreadState t = thread(thread, name);
        seen(t, nanos);
        boolean open = false;
        for (Frame f : t.stack) {
            if (f.node.method == id) {
                open = true;
                break;
            }
        }
        if (!open) return;
        while (true) {
            Frame f = t.stack.pop();
            f.node.nanos += nanos - f.entered;
            if (f.node.method == id) {
                if (thrown) f.node.thrownOut++;
                return;
            }
            f.node.thrownOut++;
        }
    }

    void exception(int thread, String name, long nanos, Exception e) {
        ThreadState t = thread(thread, name);
        seen(t, nanos);
        e.thread = name;
        e.group = t.group;
        e.at = t.stack.isEmpty() ? t.root : t.stack.peek().node;
        if (e.at.exceptions == null) e.at.exceptions = new ArrayList<>();
        e.at.exceptions.add(e);
        exceptions.add(e);
    }

    private void seen(ThreadState t, long nanos) {
        events++;
        t.first = Math.min(t.first, nanos);
        t.last = Math.max(t.last, nanos);
    }

    /**
     * Closes what is still open (threads still running at exit), sums the group roots and names
     * them, and names each exception's thread by its group where the group has several.
     */
    void finish() {
        root.nanos = 0;
        for (ThreadState t : threads.values()) close(t);
        threads.clear();
        for (Group g : groups.values()) {
            long sum = 0;
            for (Node c : g.root.children.values()) sum += c.nanos;
            g.root.nanos = sum;
            g.root.calls = g.threads;
            g.root.label = g.label();
            root.nanos += sum;
        }
        for (Exception e : exceptions) {
            if (e.group != null && e.group.threads > 1) e.thread = e.group.label();
        }
    }

    /** Number of calls per call path, with runs of one method (recursion) folded into one step. */
    Map<List<Integer>, Long> foldedPaths() {
        Map<List<Integer>, Long> paths = new HashMap<>();
        ArrayDeque<Object[]> todo = new ArrayDeque<>();
        for (Node threadRoot : root.children.values()) {
            for (Node c : threadRoot.children.values()) todo.push(new Object[] {c, List.of()});
        }
        while (!todo.isEmpty()) {
            Object[] item = todo.pop();
            Node n = (Node) item[0];
            @SuppressWarnings("unchecked")
            List<Integer> parentPath = (List<Integer>) item[1];
            List<Integer> path = parentPath;
            if (parentPath.isEmpty() || parentPath.get(parentPath.size() - 1) != n.method) {
                List<Integer> p = new ArrayList<>(parentPath);
                p.add(n.method);
                path = p;
            }
            paths.merge(path, n.calls, Long::sum);
            for (Node c : n.children.values()) todo.push(new Object[] {c, path});
        }
        return paths;
    }

    /** The method ids from the thread's root down to n. */
    static List<Integer> pathTo(Node n) {
        ArrayList<Integer> ids = new ArrayList<>();
        for (Node x = n; x != null && x.method != 0; x = x.parent) ids.add(0, x.method);
        return ids;
    }
}
