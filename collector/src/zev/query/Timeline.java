package zev.query;

import java.sql.SQLException;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * The calls of one thread visible in a window of time. Calls are exact from the top of the stack
 * down to the deepest level that keeps them under LIMIT; below that level the window is cut into
 * `width` buckets, each telling how many calls began there, how deep they went and which method
 * was most common. The calls still open when the window starts come first, whatever their depth.
 */
final class Timeline {
    static final int LIMIT = 4000;
    static final int MAX_OPEN = 2000;
    static final int MAX_WIDTH = 4000;

    private Timeline() {}

    static String answer(TraceView trace, Params p) throws PageServer.ApiError, SQLException {
        int host = trace.host(p);
        TraceView.ThreadInfo thread = trace.thread(host, p);
        TraceView.HostInfo info = trace.info(host);
        long span = Math.max(1, info.end - info.origin);
        long fromRel = p.number("from", 0, Long.MAX_VALUE / 4, 0);
        long toRel = p.number("to", 0, Long.MAX_VALUE / 4, span);
        int width = p.integer("width", 1, MAX_WIDTH, 1000);
        if (toRel <= fromRel) throw new PageServer.ApiError(400, "parameter 'to' must be after 'from'");
        // Past the host's last event nothing happens: the window's queries stop there, which also
        // keeps the bucket arithmetic within a long.
        long from = info.origin + fromRel, to = Math.min(info.origin + toRel, Math.max(info.end, from));
        int t = thread.thread;

        // How many calls begin in the window at each depth: the exact part goes as deep as fits.
        List<Object[]> histogram = trace.rows("SELECT depth, count(*) FROM events WHERE host = ? AND thread = ? AND kind = 1 "
                + "AND time BETWEEN ? AND ? GROUP BY depth ORDER BY depth", host, t, from, to);
        long fitted = 0, inWindow = 0;
        int cutoff = 0, deepest = 0;
        boolean full = true;
        for (Object[] r : histogram) {
            int depth = TraceView.asInt(r[0]);
            long n = TraceView.asLong(r[1]);
            inWindow += n;
            deepest = Math.max(deepest, depth);
            if (full && fitted + n <= LIMIT) {
                fitted += n;
                cutoff = depth;
            } else {
                full = false;
            }
        }

        List<Long> open = openAt(trace, host, t, from);
        List<Object> params = new ArrayList<>(List.of(host, t, from, to, cutoff));
        params.addAll(open);
        params.add(host);
        params.add(t);
        List<Object[]> calls = trace.rows("WITH c AS (SELECT seq, method, depth, time FROM events WHERE host = ? AND thread = ? "
                + "AND kind = 1 AND ((time BETWEEN ? AND ? AND depth <= ?) OR seq IN (" + TraceView.marks(open.size()) + "))) "
                + "SELECT c.seq, c.method, c.depth, c.time, x.time, x.kind FROM c LEFT JOIN "
                + "(SELECT frame, time, kind FROM events WHERE host = ? AND thread = ? AND kind IN (2, 3)) x "
                + "ON x.frame = c.seq ORDER BY c.time, c.seq", params.toArray());

        List<Object[]> buckets = List.of();
        if (!full) {
            buckets = trace.rows("SELECT (time - ?) * ? // ? AS b, min(depth), max(depth), count(*), mode(method) FROM events "
                    + "WHERE host = ? AND thread = ? AND kind = 1 AND time BETWEEN ? AND ? AND depth > ? GROUP BY b ORDER BY b",
                    from, width, to - from + 1, host, t, from, to, cutoff);
        }

        Set<Integer> methodIds = new LinkedHashSet<>();
        for (Object[] r : calls) methodIds.add(TraceView.asInt(r[1]));
        for (Object[] r : buckets) methodIds.add(TraceView.asInt(r[4]));
        Map<Integer, TraceView.MethodName> names = trace.methods(methodIds);

        Json j = new Json().object().field("host", host).field("thread", t).field("from", fromRel).field("to", toRel)
                .field("width", width).field("exactDepth", full ? deepest : cutoff).field("inWindow", inWindow)
                .field("maxDepth", thread.maxDepth).key("methods").object();
        for (Map.Entry<Integer, TraceView.MethodName> e : names.entrySet()) j.field(String.valueOf(e.getKey()), e.getValue().full());
        j.end().key("calls").array();
        for (Object[] r : calls) {
            Long end = TraceView.asLong(r[4]);
            j.array().value(TraceView.asLong(r[0])).value(TraceView.asInt(r[1])).value(TraceView.asInt(r[2]))
                    .value(TraceView.asLong(r[3]) - info.origin)
                    .value((end == null ? thread.last : end) - info.origin)
                    .value(end == null ? "open" : TraceView.asInt(r[5]) == 3 ? "throw" : "return").end();
        }
        j.end().key("buckets").array();
        double bucketNanos = (double) (to - from + 1) / width;
        for (Object[] r : buckets) {
            long b = TraceView.asLong(r[0]);
            j.array().value(fromRel + (long) (b * bucketNanos)).value(fromRel + (long) ((b + 1) * bucketNanos))
                    .value(TraceView.asInt(r[1])).value(TraceView.asInt(r[2])).value(TraceView.asLong(r[3]))
                    .value(TraceView.asInt(r[4])).end();
        }
        return j.end().end().toString();
    }

    /**
     * The calls open on the thread at the given time, outermost first: for each depth up to the
     * stack's height then, the last call entered at that depth before it.
     */
    static List<Long> openAt(TraceView trace, int host, int thread, long time) throws SQLException {
        List<Object[]> last = trace.rows("SELECT kind, depth FROM events WHERE host = ? AND thread = ? AND time < ? "
                + "ORDER BY seq DESC LIMIT 1", host, thread, time);
        List<Long> out = new ArrayList<>();
        if (last.isEmpty() || last.get(0)[1] == null) return out;
        int kind = TraceView.asInt(last.get(0)[0]);
        int height = TraceView.asInt(last.get(0)[1]) - (kind == 2 || kind == 3 ? 1 : 0);
        if (height <= 0) return out;
        for (Object[] r : trace.rows("SELECT depth, max(seq) FROM events WHERE host = ? AND thread = ? AND kind = 1 "
                + "AND time < ? AND depth <= ? GROUP BY depth ORDER BY depth LIMIT ?", host, thread, time, height, MAX_OPEN)) {
            out.add(TraceView.asLong(r[1]));
        }
        return out;
    }
}
