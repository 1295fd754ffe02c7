package zev.collector;

import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * The call tree rebuilt from entry and exit events, one subtree per thread. An exit that does not
 * match the top of the stack closes the frames above its method (those left by an exception that
 * bypassed their exit probes); an exit with no matching frame is ignored.
 */
final class CallTree {
    static final class Node {
        final int method;  // 0 for a thread's root
        final String label;  // the thread's name, for a thread's root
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
        String thread;
        String methodName;
        String methodSig;
        String classSig;
        int location;
        String exceptionClass;
        String message;
        long objectId;
        Node at;
    }

    private static final class Frame {
        final Node node;
        final long entered;

        Frame(Node node, long entered) {
            this.node = node;
            this.entered = entered;
        }
    }

    private static final class ThreadState {
        final Node root;
        final ArrayDeque<Frame> stack = new ArrayDeque<>();
        long first = Long.MAX_VALUE;
        long last = Long.MIN_VALUE;

        ThreadState(Node root) {
            this.root = root;
        }
    }

    final Node root = new Node(0, "all threads", null);
    final Map<Integer, Long> callsByMethod = new HashMap<>();
    final List<Exception> exceptions = new ArrayList<>();
    long events;
    private final Map<Integer, ThreadState> threads = new LinkedHashMap<>();

    private ThreadState thread(int thread, String name) {
        ThreadState t = threads.get(thread);
        if (t == null) {
            Node n = new Node(0, name, root);
            root.children.put(-thread, n);
            t = new ThreadState(n);
            threads.put(thread, t);
        }
        return t;
    }

    int threadCount() {
        return threads.size();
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

    /** Closes what is still open (threads still running at exit) and sums the thread roots. */
    void finish() {
        root.nanos = 0;
        for (ThreadState t : threads.values()) {
            while (!t.stack.isEmpty()) {
                Frame f = t.stack.pop();
                f.node.nanos += t.last - f.entered;
            }
            long sum = 0;
            for (Node c : t.root.children.values()) sum += c.nanos;
            t.root.nanos = sum;
            t.root.calls = 1;
            root.nanos += sum;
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
