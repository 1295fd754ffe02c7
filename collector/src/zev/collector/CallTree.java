package zev.collector;

import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.Map;

/**
 * The collector's call tree of one VM, built while events stream in, in the bound of PathTree:
 * one subtree per group of threads whose names differ only in their trailing number
 * (pool-1-thread-3, virtual-812), so that thousands of short threads make one root, not
 * thousands. A call past the bound folds into the nearest path that has a node; the calls per
 * method still count it. The threads' stacks are kept by the trace connection, which tells the
 * tree where each call enters and leaves.
 */
final class CallTree extends PathTree {
    static final int MAX_GROUPS = 10_000;
    static final String OTHER_THREADS = "(other threads)";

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

    private final Map<String, Group> groups = new LinkedHashMap<>();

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
                int root = add(0, 0);
                g = new Group(pattern, pattern.equals(OTHER_THREADS) ? OTHER_THREADS : name, root);
                labels.put(root, name);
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
        int n = child(at, id);
        if (n != FOLDED) calls[n]++;
        return n;
    }

    /** One more call of the node that an earlier enter gave. */
    void count(int node) {
        if (node != FOLDED) calls[node]++;
    }

    /** The call at node ended after the nanos given, by an exception if thrown. */
    void exit(int node, long spent, boolean thrown) {
        if (node == FOLDED) return;
        nanos[node] += spent;
        if (thrown) thrownOut[node]++;
    }

    /** An exception thrown in the call at node (FOLDED: counted nowhere in the tree). */
    void exception(int node) {
        if (node != FOLDED) exceptions[node]++;
    }

    /** Sums the group roots and names them. */
    void finish() {
        Map<Integer, Integer> threads = new HashMap<>();
        for (Group g : groups.values()) {
            threads.put(g.root, (int) Math.min(g.threads, Integer.MAX_VALUE));
            labels.put(g.root, g.label());
        }
        finishGroups(threads);
    }
}
