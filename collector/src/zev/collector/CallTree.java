package zev.collector;

import java.util.Arrays;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.Map;

/**
 * The call tree of one VM in bounded memory: one node per call path, one subtree per group of
 * threads whose names differ only in their trailing number (pool-1-thread-3, virtual-812), so
 * that thousands of short threads make one root, not thousands. Past MAX_NODES paths a call gets
 * no node of its own: it and what it calls fold into the nearest path that has one (whose time
 * includes theirs); the calls per method still count it. The threads' stacks are kept by the
 * trace connection, which tells the tree where each call enters and leaves.
 */
final class CallTree {
    static final int MAX_NODES = Integer.getInteger("zev.callpaths.max", 1 << 17);
    static final int MAX_GROUPS = 10_000;
    static final String OTHER_THREADS = "(other threads)";
    static final int FOLDED = -1;

    /** Threads whose names share a pattern, and their one root in the tree. */
    static final class Group {
        final String pattern;
        final String firstName;
        final int root;
        long threads;

        Group(String pattern, String firstName, int root) {
            this.pattern = pattern;
            this.firstName = firstName;
            this.root = root;
        }

        /** The name of its one thread, or the pattern with the number of threads. */
        String label() {
            return threads == 1 ? firstName : pattern + " (" + threads + " threads)";
        }
    }

    // Node 0 is the root of all threads; the groups' roots are its children.
    private int size = 1;
    private int[] parent = new int[1024];
    private int[] method = new int[1024];
    private int[] firstChild = new int[1024];
    private int[] lastChild = new int[1024];
    private int[] nextSibling = new int[1024];
    long[] calls = new long[1024];
    long[] nanos = new long[1024];
    long[] thrownOut = new long[1024];
    long[] exceptionCount = new long[1024];
    private final Map<Integer, String> rootLabels = new HashMap<>();
    // (parent, method) -> node, open addressing.
    private long[] keys;
    private int[] values;

    private final Map<String, Group> groups = new LinkedHashMap<>();

    CallTree() {
        keys = new long[2048];
        values = new int[2048];
        Arrays.fill(keys, -1L);
        firstChild[0] = -1;
        lastChild[0] = -1;
        nextSibling[0] = -1;
    }

    int size() {
        return size;
    }

    int parent(int node) {
        return parent[node];
    }

    int method(int node) {
        return method[node];
    }

    /** The label of a group's root (set by finish), null for a method's node. */
    String rootLabel(int node) {
        return rootLabels.get(node);
    }

    /** A new thread of the name: its group, made on its first thread. */
    Group thread(String name) {
        String pattern = pattern(name);
        Group g = groups.get(pattern);
        if (g == null) {
            if (groups.size() >= MAX_GROUPS) {
                pattern = OTHER_THREADS;
                g = groups.get(pattern);
            }
            if (g == null) {
                int root = newNode(0, 0);
                g = new Group(pattern, pattern.equals(OTHER_THREADS) ? OTHER_THREADS : name, root);
                rootLabels.put(root, name);
                groups.put(pattern, g);
            }
        }
        g.threads++;
        return g;
    }

    /** The name with its trailing number made a star: "worker-17" is "worker-*". */
    static String pattern(String name) {
        int end = name.length();
        while (end > 0 && Character.isDigit(name.charAt(end - 1))) end--;
        return end == name.length() || end == 0 ? name : name.substring(0, end) + "*";
    }

    /** A call of id made from the node at (FOLDED: from a call past the bound); returns its node. */
    int enter(int at, int id) {
        if (at == FOLDED) return FOLDED;
        int n = find(at, id);
        if (n < 0) {
            if (size >= MAX_NODES) return FOLDED;
            n = newNode(at, id);
        }
        calls[n]++;
        return n;
    }

    /** The call at node ended after the nanos given, by an exception if thrown. */
    void exit(int node, long spent, boolean thrown) {
        if (node == FOLDED) return;
        nanos[node] += spent;
        if (thrown) thrownOut[node]++;
    }

    /** An exception thrown in the call at node (FOLDED: counted nowhere in the tree). */
    void exception(int node) {
        if (node != FOLDED) exceptionCount[node]++;
    }

    /** Sums the group roots and names them. */
    void finish() {
        nanos[0] = 0;
        for (Group g : groups.values()) {
            long sum = 0;
            for (int c = firstChild[g.root]; c >= 0; c = nextSibling[c]) sum += nanos[c];
            nanos[g.root] = sum;
            calls[g.root] = g.threads;
            rootLabels.put(g.root, g.label());
            nanos[0] += sum;
        }
    }

    private int find(int p, int id) {
        long key = ((long) p << 32) | (id & 0xFFFFFFFFL);
        int mask = keys.length - 1;
        for (int i = hash(key) & mask; ; i = (i + 1) & mask) {
            if (keys[i] == -1L) return -1;
            if (keys[i] == key) return values[i];
        }
    }

    private static int hash(long key) {
        long h = key * 0x9E3779B97F4A7C15L;
        return (int) (h ^ (h >>> 29));
    }

    private void put(long key, int value) {
        int mask = keys.length - 1;
        int i = hash(key) & mask;
        while (keys[i] != -1L) i = (i + 1) & mask;
        keys[i] = key;
        values[i] = value;
    }

    private int newNode(int p, int id) {
        if (size == parent.length) grow();
        int n = size++;
        parent[n] = p;
        method[n] = id;
        firstChild[n] = -1;
        lastChild[n] = -1;
        nextSibling[n] = -1;
        if (lastChild[p] < 0) firstChild[p] = n;
        else nextSibling[lastChild[p]] = n;
        lastChild[p] = n;
        if (2 * size > keys.length) rehash();
        put(((long) p << 32) | (id & 0xFFFFFFFFL), n);
        return n;
    }

    private void grow() {
        int n = Math.min(Math.max(parent.length * 2, 16), Math.max(MAX_NODES, 16) + 1);
        if (n <= parent.length) n = parent.length + 16;
        parent = Arrays.copyOf(parent, n);
        method = Arrays.copyOf(method, n);
        firstChild = Arrays.copyOf(firstChild, n);
        lastChild = Arrays.copyOf(lastChild, n);
        nextSibling = Arrays.copyOf(nextSibling, n);
        calls = Arrays.copyOf(calls, n);
        nanos = Arrays.copyOf(nanos, n);
        thrownOut = Arrays.copyOf(thrownOut, n);
        exceptionCount = Arrays.copyOf(exceptionCount, n);
    }

    private void rehash() {
        long[] oldKeys = keys;
        int[] oldValues = values;
        keys = new long[oldKeys.length * 2];
        values = new int[oldKeys.length * 2];
        Arrays.fill(keys, -1L);
        for (int i = 0; i < oldKeys.length; i++) if (oldKeys[i] != -1L) put(oldKeys[i], oldValues[i]);
    }
}
