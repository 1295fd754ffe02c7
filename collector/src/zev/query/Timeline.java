package zev.query;

import java.sql.SQLException;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * The calls of threads visible in a window of time. A thread's calls are exact from the top of
 * its stack down to the deepest level that keeps them under LIMIT; below that level the window is
 * cut into `width` buckets, each telling how many calls began there, how deep they went and which
 * method was most common. The calls still open when the window starts come too, whatever their
 * depth. Each call ends as "return", "throw", "later" (still running at the window's end) or
 * "open" (running when its thread's events end). Several threads (threads=1,2,3) are answered in
 * the same passes over the events.
 */
final class Timeline {
    static final int LIMIT = 4000;
    static final int MAX_OPEN = 2000;
    static final int MAX_WIDTH = 4096;
    static final int MAX_THREADS = 64;

    private Timeline() {}

    /** One thread's part of the answer. */
    private static final class Lane {
        final TraceView.ThreadInfo thread;
        long inWindow;
        long fitted;
        int cutoff;
        int deepest;
        boolean full = true;
        List<Long> open = List.of();
        final List<Object[]> calls = new ArrayList<>();
        final List<Object[]> buckets = new ArrayList<>();

        Lane(TraceView.ThreadInfo thread) {
            this.thread = thread;
        }

        /** n calls entered at this depth, the depths coming in order. */
        void count(int depth, long n) {
            inWindow += n;
            deepest = Math.max(deepest, depth);
            if (full && fitted + n <= LIMIT) {
                fitted += n;
                cutoff = depth;
            } else {
                full = false;
            }
        }
    }

    static String answer(TraceView trace, Params p) throws PageServer.ApiError, SQLException {
        int host = trace.host(p);
        TraceView.HostInfo info = trace.info(host);
        boolean several = p.has("threads");
        Map<Integer, Lane> lanes = new LinkedHashMap<>();
        if (several) {
            String list = p.text("threads", 1000);
            for (String part : list.split(",", -1)) {
                if (!part.matches("-?[0-9]{1,10}")) {
                    throw new PageServer.ApiError(400, "parameter 'threads' must be thread numbers separated by commas");
                }
                TraceView.ThreadInfo t = info.threads.get(Integer.parseInt(part));
                if (t == null) throw new PageServer.ApiError(404, "no thread " + part + " on host " + host);
                lanes.put(t.thread, new Lane(t));
            }
            if (lanes.size() > MAX_THREADS) throw new PageServer.ApiError(400, "at most " + MAX_THREADS + " threads at once");
        } else {
            TraceView.ThreadInfo t = trace.thread(host, p);
            lanes.put(t.thread, new Lane(t));
        }
        long span = Math.max(1, info.end - info.origin);
        long fromRel = p.number("from", 0, Long.MAX_VALUE / 4, 0);
        long toRel = p.number("to", 0, Long.MAX_VALUE / 4, span);
        int width = p.integer("width", 1, MAX_WIDTH, 1000);
        if (toRel <= fromRel) throw new PageServer.ApiError(400, "parameter 'to' must be after 'from'");
        // Past the host's last event nothing happens: the window's queries stop there, which also
        // keeps the bucket arithmetic within a long.
        long from = info.origin + fromRel, to = Math.min(info.origin + toRel, Math.max(info.end, from));
        List<Object> threads = new ArrayList<>(lanes.keySet());
        String inThreads = "thread IN (" + TraceView.marks(threads.size()) + ")";

        // How many calls begin in the window at each depth: the exact part goes as deep as fits.
        // A window holding a whole thread has its counts at hand.
        List<Object> partial = new ArrayList<>();
        for (Lane l : lanes.values()) {
            if (l.thread.events > 0 && from <= l.thread.first && l.thread.last <= to) {
                for (Map.Entry<Integer, Long> e : l.thread.entered.entrySet()) l.count(e.getKey(), e.getValue());
            } else {
                partial.add(l.thread.thread);
            }
        }
        if (!partial.isEmpty()) {
            for (Object[] r : trace.rows("SELECT thread, depth, count(*) FROM events WHERE host = ? AND thread IN ("
                    + TraceView.marks(partial.size()) + ") AND kind = 1 AND time BETWEEN ? AND ? GROUP BY thread, depth "
                    + "ORDER BY thread, depth", TraceView.concat(TraceView.concat(new Object[] {host}, partial), List.of(from, to)))) {
                lanes.get(TraceView.asInt(r[0])).count(TraceView.asInt(r[1]), TraceView.asLong(r[2]));
            }
        }
        openAt(trace, host, lanes, from);

        // Each thread's cutoff, as SQL of bound values.
        StringBuilder cutoff = new StringBuilder("CASE thread");
        List<Object> cutoffs = new ArrayList<>();
        for (Lane l : lanes.values()) {
            cutoff.append(" WHEN ? THEN ?");
            cutoffs.add(l.thread.thread);
            cutoffs.add(l.full ? Integer.MAX_VALUE : l.cutoff);
        }
        cutoff.append(" END");
        // The calls open when the window starts were entered before it: a branch of their own,
        // so that each branch keeps its bound on time (an OR of the two would scan everything).
        StringBuilder open = new StringBuilder("FALSE");
        List<Object> opens = new ArrayList<>(), allOpen = new ArrayList<>();
        for (Lane l : lanes.values()) {
            if (l.open.isEmpty()) continue;
            open.append(" OR (thread = ? AND seq IN (").append(TraceView.marks(l.open.size())).append("))");
            opens.add(l.thread.thread);
            opens.addAll(l.open);
            allOpen.addAll(l.open);
        }
        List<Object> params = new ArrayList<>(List.of(host));
        params.addAll(threads);
        params.addAll(List.of(from, to));
        params.addAll(cutoffs);
        params.addAll(List.of(host, from));
        params.addAll(allOpen);
        params.addAll(opens);
        params.add(host);
        params.addAll(threads);
        params.addAll(List.of(from, to));
        // Exits within the window only: a call still running at its end is drawn to the end
        // ("later"), and the panel reads its exit when it is clicked.
        for (Object[] r : trace.rows("WITH c AS (SELECT thread, seq, method, depth, time FROM events WHERE host = ? AND "
                + inThreads + " AND kind = 1 AND time BETWEEN ? AND ? AND depth <= " + cutoff
                + " UNION ALL SELECT thread, seq, method, depth, time FROM events WHERE host = ? AND kind = 1 AND time < ? "
                + "AND seq IN (" + TraceView.marks(allOpen.size()) + ") AND (" + open + ")) "
                + "SELECT c.thread, c.seq, c.method, c.depth, c.time, x.time, x.kind FROM c LEFT JOIN "
                + "(SELECT thread, frame, time, kind FROM events WHERE host = ? AND " + inThreads
                + " AND kind IN (2, 3) AND time BETWEEN ? AND ?) x ON x.thread = c.thread AND x.frame = c.seq "
                + "ORDER BY c.thread, c.time, c.seq", params.toArray())) {
            lanes.get(TraceView.asInt(r[0])).calls.add(r);
        }

        List<Object> deep = new ArrayList<>();
        for (Lane l : lanes.values()) if (!l.full) deep.add(l.thread.thread);
        if (!deep.isEmpty()) {
            List<Object> bp = new ArrayList<>(List.of(from, width, to - from + 1, host));
            bp.addAll(deep);
            bp.addAll(List.of(from, to));
            bp.addAll(cutoffs);
            for (Object[] r : trace.rows("SELECT thread, (time - ?) * ? // ? AS b, min(depth), max(depth), count(*), mode(method) "
                    + "FROM events WHERE host = ? AND thread IN (" + TraceView.marks(deep.size()) + ") AND kind = 1 "
                    + "AND time BETWEEN ? AND ? AND depth > " + cutoff + " GROUP BY thread, b ORDER BY thread, b", bp.toArray())) {
                lanes.get(TraceView.asInt(r[0])).buckets.add(r);
            }
        }

        Set<Integer> methodIds = new LinkedHashSet<>();
        for (Lane l : lanes.values()) {
            for (Object[] r : l.calls) methodIds.add(TraceView.asInt(r[2]));
            for (Object[] r : l.buckets) methodIds.add(TraceView.asInt(r[5]));
        }
        Map<Integer, TraceView.MethodName> names = trace.methods(methodIds);
        Json j = new Json().object().field("host", host).field("from", fromRel).field("to", toRel).field("width", width)
                .key("methods").object();
        for (Map.Entry<Integer, TraceView.MethodName> e : names.entrySet()) j.field(String.valueOf(e.getKey()), e.getValue().full());
        j.end();
        if (several) j.key("lanes").array();
        double bucketNanos = (double) (to - from + 1) / width;
        for (Lane l : lanes.values()) {
            if (several) j.object();
            j.field("thread", l.thread.thread).field("exactDepth", l.full ? l.deepest : l.cutoff).field("inWindow", l.inWindow)
                    .field("maxDepth", l.thread.maxDepth).key("calls").array();
            // Without an exit in the window a call runs past its end, or past the thread's last event.
            boolean threadEnds = to >= l.thread.last;
            for (Object[] r : l.calls) {
                Long end = TraceView.asLong(r[5]);
                j.array().value(TraceView.asLong(r[1])).value(TraceView.asInt(r[2])).value(TraceView.asInt(r[3]))
                        .value(TraceView.asLong(r[4]) - info.origin)
                        .value((end != null ? end : threadEnds ? l.thread.last : to) - info.origin)
                        .value(end != null ? (TraceView.asInt(r[6]) == 3 ? "throw" : "return") : threadEnds ? "open" : "later").end();
            }
            j.end().key("buckets").array();
            for (Object[] r : l.buckets) {
                long b = TraceView.asLong(r[1]);
                j.array().value(fromRel + (long) (b * bucketNanos)).value(fromRel + (long) ((b + 1) * bucketNanos))
                        .value(TraceView.asInt(r[2])).value(TraceView.asInt(r[3])).value(TraceView.asLong(r[4]))
                        .value(TraceView.asInt(r[5])).end();
            }
            j.end();
            if (several) j.end();
        }
        if (several) j.end();
        return j.end().toString();
    }

    /**
     * The calls open on each thread at the given time, outermost first. At each depth the last
     * call entered before then is open if no exit at that depth came after its entry: calls nest,
     * so the exits at a depth are those of the calls entered at it.
     */
    private static void openAt(TraceView trace, int host, Map<Integer, Lane> lanes, long time) throws SQLException {
        List<Object> threads = new ArrayList<>(lanes.keySet());
        Map<Integer, List<Long>> open = new HashMap<>();
        Map<Integer, Boolean> closed = new HashMap<>();
        for (Object[] r : trace.rows("SELECT thread, depth, max(seq) FILTER (WHERE kind = 1), max(seq) FILTER (WHERE kind <> 1) "
                + "FROM events WHERE host = ? AND thread IN (" + TraceView.marks(threads.size()) + ") AND kind IN (1, 2, 3) "
                + "AND time < ? AND depth <= ? GROUP BY thread, depth ORDER BY thread, depth",
                TraceView.concat(TraceView.concat(new Object[] {host}, threads), List.of(time, MAX_OPEN)))) {
            int thread = TraceView.asInt(r[0]);
            Long entered = TraceView.asLong(r[2]), exited = TraceView.asLong(r[3]);
            // Above the first closed depth nothing is open (a deeper entry then was an older call's).
            if (closed.containsKey(thread)) continue;
            if (entered == null || (exited != null && exited > entered)) {
                closed.put(thread, true);
                continue;
            }
            open.computeIfAbsent(thread, k -> new ArrayList<>()).add(entered);
        }
        for (Map.Entry<Integer, List<Long>> e : open.entrySet()) lanes.get(e.getKey()).open = e.getValue();
    }
}
