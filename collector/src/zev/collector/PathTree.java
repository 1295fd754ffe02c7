package zev.collector;

import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.util.Arrays;
import java.util.HashMap;
import java.util.Map;

/**
 * The call tree of one host in flat arrays: node 0 is the root of all threads, its children one
 * node per thread group (method 0), under them the call paths. The collector's tree (CallTree)
 * is one, built while events arrive; the summary's is loaded from call_paths, or rebuilt from the
 * events of a trace that was cut before the collector wrote call_paths.
 */
class PathTree {
    /**
     * Past this many nodes a call of a new path gets no node (nor do its callees): its time is in
     * the nearest caller that has one. The summary counts those calls apart.
     */
    static final int MAX_NODES = Integer.getInteger("zev.callpaths.max", 1 << 17);
    /** The node of a call past the bound. */
    static final int FOLDED = -1;

    int size;
    int[] method = new int[1024];
    int[] parent = new int[1024];
    long[] calls = new long[1024];
    long[] nanos = new long[1024];
    long[] thrownOut = new long[1024];
    long[] exceptions = new long[1024];
    private int[] firstChild = new int[1024];
    private int[] lastChild = new int[1024];
    private int[] nextSibling = new int[1024];
    final Map<Integer, String> labels = new HashMap<>();  // of the root and the group nodes
    private final LongIntMap childIndex = new LongIntMap();
    final int maxNodes;
    int bound;  // the bound of the tree the calls were counted in, for the summary's line on the rest

    PathTree() {
        this(MAX_NODES);
    }

    PathTree(int maxNodes) {
        this.maxNodes = maxNodes;
        this.bound = maxNodes;
        add(-1, 0);
        labels.put(0, "all threads");
    }

    int add(int parentNode, int methodId) {
        if (size == method.length) grow();
        int n = size++;
        method[n] = methodId;
        parent[n] = parentNode;
        firstChild[n] = -1;
        lastChild[n] = -1;
        nextSibling[n] = -1;
        if (parentNode >= 0) {
            if (lastChild[parentNode] < 0) firstChild[parentNode] = n;
            else nextSibling[lastChild[parentNode]] = n;
            lastChild[parentNode] = n;
        }
        return n;
    }

    // Doubling up to the bound (a tree holds at most that many paths), then by an eighth: thread
    // groups may still come past it.
    private void grow() {
        int cap = Math.max(maxNodes, 16) + 1;
        int l = method.length < cap ? Math.min(method.length * 2, cap) : method.length + (method.length >> 3) + 16;
        method = Arrays.copyOf(method, l);
        parent = Arrays.copyOf(parent, l);
        calls = Arrays.copyOf(calls, l);
        nanos = Arrays.copyOf(nanos, l);
        thrownOut = Arrays.copyOf(thrownOut, l);
        exceptions = Arrays.copyOf(exceptions, l);
        firstChild = Arrays.copyOf(firstChild, l);
        lastChild = Arrays.copyOf(lastChild, l);
        nextSibling = Arrays.copyOf(nextSibling, l);
    }

    int firstChild(int n) {
        return firstChild[n];
    }

    int nextSibling(int n) {
        return nextSibling[n];
    }

    boolean isGroup(int n) {
        return n > 0 && parent[n] == 0;
    }

    /** The child of p for the method, made when it is new (FOLDED once the tree is full). */
    int child(int p, int methodId) {
        if (p == FOLDED) return FOLDED;
        long key = ((long) p << 32) | (methodId & 0xffffffffL);
        int c = childIndex.get(key);
        if (c >= 0) return c;
        if (size >= maxNodes) return FOLDED;
        c = add(p, methodId);
        childIndex.put(key, c);
        return c;
    }

    /** Nodes with every parent before its children. */
    int[] topDown() {
        int[] order = new int[size];
        int n = 0;
        order[n++] = 0;
        for (int i = 0; i < n; i++) {
            for (int c = firstChild[order[i]]; c >= 0; c = nextSibling[c]) order[n++] = c;
        }
        return n == size ? order : Arrays.copyOf(order, n);
    }

    /** Nodes depth first, each before its children and its children in order. */
    int[] preOrder() {
        int[] order = new int[size];
        int n = 0;
        int[] todo = new int[size];
        int top = 0;
        todo[top++] = 0;
        while (top > 0) {
            int x = todo[--top];
            order[n++] = x;
            // Pushed last to first, so that the first child comes out first.
            int count = 0;
            for (int c = firstChild[x]; c >= 0; c = nextSibling[c]) count++;
            int at = top + count;
            for (int c = firstChild[x]; c >= 0; c = nextSibling[c]) todo[--at] = c;
            top += count;
        }
        return n == size ? order : Arrays.copyOf(order, n);
    }

    /** Calls of each node and everything below it. */
    long[] subtreeCalls() {
        long[] sum = Arrays.copyOf(calls, size);
        int[] order = topDown();
        for (int i = order.length - 1; i > 0; i--) sum[parent[order[i]]] += sum[order[i]];
        return sum;
    }

    /** Group roots carry their thread count as calls and the time of their calls; the root the sum. */
    void finishGroups(Map<Integer, Integer> groupThreads) {
        nanos[0] = 0;
        for (int g = firstChild[0]; g >= 0; g = nextSibling[g]) {
            long sum = 0;
            for (int c = firstChild[g]; c >= 0; c = nextSibling[c]) sum += nanos[c];
            nanos[g] = sum;
            Integer threads = groupThreads.get(g);
            calls[g] = threads == null ? 0 : threads;
            nanos[0] += sum;
        }
    }

    // ---- Rebuilt from events ----

    /** One thread's open calls while its events are read. */
    private static final class Stack {
        int[] node = new int[8];
        int[] method = new int[8];
        long[] entered = new long[8];
        int depth;
        int group;
        long lastSeq = Long.MIN_VALUE;
        long last = Long.MIN_VALUE;

        Stack(int group) {
            this.group = group;
        }

        void push(int n, int m, long t) {
            if (depth == node.length) {
                node = Arrays.copyOf(node, depth * 2);
                method = Arrays.copyOf(method, depth * 2);
                entered = Arrays.copyOf(entered, depth * 2);
            }
            node[depth] = n;
            method[depth] = m;
            entered[depth] = t;
            depth++;
        }
    }

    /**
     * Reads the host's calls, each thread's in its order: an exit that does not match the top
     * closes the frames above its method (left by an exception past their exit probes), an exit
     * with no open frame of its method is ignored, and what a thread leaves open closes at its last
     * event. The events are read as stored, which is each thread's order when the collector
     * appended them batch by batch (sorting ten million rows costs more than the rest); false when
     * a thread's events came out of order: the tree is then to be thrown away and read again
     * with sorted set.
     */
    boolean rebuild(Connection c, int host, Map<Integer, Integer> groupOfThread, boolean sorted)
            throws SQLException {
        // Kind and method in one column: each value read through the driver costs.
        String sql = "SELECT thread, seq, (coalesce(method, 0)::BIGINT << 3) | kind, time FROM events"
                + " WHERE host = ? AND kind BETWEEN 1 AND 4" + (sorted ? " ORDER BY thread, seq" : "");
        Map<Integer, Stack> threads = new HashMap<>();
        try (PreparedStatement ps = c.prepareStatement(sql)) {
            ps.setInt(1, host);
            try (ResultSet r = ps.executeQuery()) {
                Stack st = null;
                int thread = 0;
                while (r.next()) {
                    int t = r.getInt(1);
                    if (st == null || t != thread) {
                        thread = t;
                        st = threads.get(t);
                        if (st == null) {
                            Integer g = groupOfThread.get(t);
                            st = new Stack(g == null ? groupFor(groupOfThread, t) : g);
                            threads.put(t, st);
                        }
                    }
                    long seq = r.getLong(2);
                    if (seq <= st.lastSeq) return false;
                    st.lastSeq = seq;
                    long km = r.getLong(3);
                    int kind = (int) (km & 7);
                    int m = (int) (km >> 3);
                    long time = r.getLong(4);
                    if (time > st.last) st.last = time;
                    int top = st.depth == 0 ? st.group : st.node[st.depth - 1];
                    if (kind == 1) {
                        int n = child(top, m);
                        if (n != FOLDED) calls[n]++;
                        st.push(n, m, time);
                    } else if (kind == 4) {
                        // Past the bound: in the nearest call that has a node.
                        int at = st.depth - 1;
                        while (at >= 0 && st.node[at] == FOLDED) at--;
                        exceptions[at < 0 ? st.group : st.node[at]]++;
                    } else {
                        int at = st.depth - 1;
                        while (at >= 0 && st.method[at] != m) at--;
                        if (at < 0) continue;
                        while (st.depth > at) {
                            int d = --st.depth;
                            if (st.node[d] == FOLDED) continue;
                            nanos[st.node[d]] += time - st.entered[d];
                            if (d != at || kind == 3) thrownOut[st.node[d]]++;
                        }
                    }
                }
            }
        }
        for (Stack st : threads.values()) close(st);
        return true;
    }

    /** A thread the threads table does not name: a group of its own. */
    private int groupFor(Map<Integer, Integer> groupOfThread, int thread) {
        int g = add(0, 0);
        labels.put(g, "thread " + thread);
        groupOfThread.put(thread, g);
        return g;
    }

    private void close(Stack st) {
        while (st.depth > 0) {
            int d = --st.depth;
            if (st.node[d] != FOLDED) nanos[st.node[d]] += st.last - st.entered[d];
        }
    }

    /**
     * Open addressing from long keys to non-negative ints; get answers -1 when absent. A free slot
     * holds FREE, so that a lookup reads one array (the key FREE itself is kept aside).
     */
    static final class LongIntMap {
        private static final long FREE = Long.MIN_VALUE;
        private long[] keys = free(1 << 12);
        private int[] values = new int[1 << 12];
        private int count;
        private int freeKeyValue = -1;

        private static long[] free(int n) {
            long[] k = new long[n];
            Arrays.fill(k, FREE);
            return k;
        }

        private static int hash(long k) {
            k *= 0x9E3779B97F4A7C15L;
            return (int) (k ^ (k >>> 29));
        }

        int get(long k) {
            if (k == FREE) return freeKeyValue;
            long[] ks = keys;
            int mask = ks.length - 1;
            for (int i = hash(k) & mask; ; i = (i + 1) & mask) {
                long at = ks[i];
                if (at == k) return values[i];
                if (at == FREE) return -1;
            }
        }

        void put(long k, int v) {
            if (k == FREE) {
                freeKeyValue = v;
                return;
            }
            if (2 * (count + 1) > keys.length) rehash();
            int mask = keys.length - 1;
            int i = hash(k) & mask;
            while (keys[i] != FREE && keys[i] != k) i = (i + 1) & mask;
            if (keys[i] == FREE) count++;
            keys[i] = k;
            values[i] = v;
        }

        private void rehash() {
            long[] k = keys;
            int[] v = values;
            keys = free(k.length * 2);
            values = new int[k.length * 2];
            count = 0;
            for (int i = 0; i < k.length; i++) if (k[i] != FREE) put(k[i], v[i]);
        }
    }
}
