package zev.query;

import java.sql.SQLException;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/**
 * The page's JSON API. Every answer is bounded: lists stop at their limit and say how many there
 * were, windows of time turn coarse when they hold too much.
 */
final class PageApi {
    static final int SEARCH_LIMIT = 50;
    static final int LIST_LIMIT = 100;
    static final int MAX_OFFSET = 1_000_000;
    /** Threads the page shows at once, busiest first. */
    static final int PAGE_LANES = 64;

    private PageApi() {}

    static String answer(TraceView trace, String endpoint, Params p) throws PageServer.ApiError, SQLException {
        switch (endpoint) {
            case "runs": return runs(trace);
            case "threads": return threads(trace, p);
            case "timeline": return Timeline.answer(trace, p);
            case "flame": return Flame.answer(trace, p);
            case "search": return search(trace, p);
            case "calls": return calls(trace, p);
            case "call": return CallDetail.answer(trace, p);
            case "history": return history(trace, p);
            default: throw new PageServer.ApiError(404, "no such question: /api/" + endpoint);
        }
    }

    static String runs(TraceView trace) throws SQLException {
        Json j = new Json().object().field("trace", trace.name).key("runs").array();
        for (Object[] r : trace.rows("SELECT host, client, jdk, vendor, vm, command, record, CAST(started AS VARCHAR), "
                + "CAST(ended AS VARCHAR), ending, problem, agent_problem, "
                // Events as the summary counts them: runs.events counts the arg rows too.
                + "CASE WHEN events IS NULL THEN NULL ELSE (SELECT count(*) FROM events e WHERE e.host = runs.host"
                + " AND e.kind <> 5) END FROM runs ORDER BY host LIMIT 1000")) {
            j.object().field("host", TraceView.asInt(r[0])).field("client", TraceView.asString(r[1]))
                    .field("jdk", TraceView.asString(r[2])).field("vendor", TraceView.asString(r[3]))
                    .field("vm", TraceView.asString(r[4])).field("command", TraceView.asString(r[5]))
                    .field("record", TraceView.asString(r[6])).field("started", TraceView.asString(r[7]))
                    .field("ended", TraceView.asString(r[8])).field("ending", TraceView.asString(r[9]))
                    .field("problem", TraceView.asString(r[10])).field("agentProblem", TraceView.asString(r[11]))
                    .field("events", TraceView.asLong(r[12])).end();
        }
        return j.end().end().toString();
    }

    /** A host's threads, busiest first, with the nanoseconds their events span from the host's first. */
    static String threads(TraceView trace, Params p) throws PageServer.ApiError, SQLException {
        int host = trace.host(p);
        int limit = p.integer("limit", 1, 10_000, 1000);
        TraceView.HostInfo info = trace.info(host);
        Json j = new Json().object().field("host", host).field("duration", info.end - info.origin)
                .field("total", info.threads.size()).key("threads").array();
        for (TraceView.ThreadInfo t : busiest(info, limit)) {
            j.object().field("thread", t.thread).field("name", t.name).field("events", t.events - t.args)
                    .field("start", t.events == 0 ? 0 : t.first - info.origin)
                    .field("end", t.events == 0 ? 0 : t.last - info.origin).field("maxDepth", t.maxDepth).end();
        }
        return j.end().end().toString();
    }

    static List<TraceView.ThreadInfo> busiest(TraceView.HostInfo info, int limit) {
        List<TraceView.ThreadInfo> all = new ArrayList<>(info.threads.values());
        all.sort((a, b) -> a.events != b.events ? Long.compare(b.events, a.events) : Integer.compare(a.thread, b.thread));
        return all.subList(0, Math.min(limit, all.size()));
    }

    /** Methods and fields whose "Class.name" holds the text, case aside. */
    static String search(TraceView trace, Params p) throws PageServer.ApiError, SQLException {
        String q = p.text("q", 200).strip();
        if (q.isEmpty()) throw new PageServer.ApiError(400, "parameter 'q' is empty");
        Integer host = p.has("host") ? trace.host(p) : null;
        String escaped = q.toLowerCase(Locale.ROOT).replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_");
        String like = "%" + escaped + "%";
        // The methods the text names come first (put: every put, before getInputDecorator), then those
        // whose name begins with it; a class's decline record is no method.
        List<Object[]> methods = trace.rows("SELECT method, class, name, descriptor FROM methods "
                + "WHERE lower(class || '.' || name) LIKE ? ESCAPE '\\' AND name <> '<declined>' ORDER BY"
                + " CASE WHEN lower(name) = ? OR lower(class || '.' || name) LIKE ? ESCAPE '\\' THEN 0"
                + " WHEN lower(name) LIKE ? ESCAPE '\\' THEN 1 ELSE 2 END, class, name, descriptor LIMIT ?",
                like, q.toLowerCase(Locale.ROOT), "%." + escaped, escaped + "%", SEARCH_LIMIT + 1);
        List<Object[]> fields = trace.rows("SELECT field, class, name, descriptor, static FROM fields "
                + "WHERE lower(class || '.' || name) LIKE ? ESCAPE '\\' ORDER BY class, name LIMIT ?", like, SEARCH_LIMIT + 1);
        Map<Integer, Long> counts = new HashMap<>();
        List<Object> ids = new ArrayList<>();
        for (Object[] m : methods.subList(0, Math.min(SEARCH_LIMIT, methods.size()))) ids.add(m[0]);
        if (host != null && !ids.isEmpty()) {
            // The call tree has the counts at hand; without it, one pass over the host's entries.
            String sql = trace.info(host).hasCallPaths
                    ? "SELECT method, sum(calls) FROM call_paths WHERE host = ? AND method IN (" + TraceView.marks(ids.size()) + ") GROUP BY method"
                    : "SELECT method, count(*) FROM events WHERE host = ? AND kind = 1 AND method IN (" + TraceView.marks(ids.size()) + ") GROUP BY method";
            for (Object[] r : trace.rows(sql, TraceView.concat(new Object[] {host}, ids))) {
                counts.put(TraceView.asInt(r[0]), TraceView.asLong(r[1]));
            }
        }
        Json j = new Json().object().field("q", q).field("more", methods.size() > SEARCH_LIMIT || fields.size() > SEARCH_LIMIT)
                .key("methods").array();
        for (Object[] m : methods.subList(0, Math.min(SEARCH_LIMIT, methods.size()))) {
            Integer id = TraceView.asInt(m[0]);
            j.object().field("id", id).field("name", m[1] + "." + m[2]).field("descriptor", TraceView.asString(m[3]));
            if (host != null) j.field("calls", counts.getOrDefault(id, 0L));
            j.end();
        }
        j.end().key("fields").array();
        for (Object[] f : fields.subList(0, Math.min(SEARCH_LIMIT, fields.size()))) {
            j.object().field("id", TraceView.asInt(f[0])).field("name", f[1] + "." + f[2])
                    .field("descriptor", TraceView.asString(f[3])).field("static", Boolean.TRUE.equals(f[4])).end();
        }
        return j.end().end().toString();
    }

    /** Calls of one method in time order, LIST_LIMIT at a time, each with its arguments and outcome. */
    static String calls(TraceView trace, Params p) throws PageServer.ApiError, SQLException {
        int host = trace.host(p);
        int method = p.integer("method", Integer.MIN_VALUE, Integer.MAX_VALUE);
        int offset = p.integer("offset", 0, MAX_OFFSET, 0);
        TraceView.HostInfo info = trace.info(host);
        Map<Integer, TraceView.MethodName> names = trace.methods(List.of(method));
        if (!names.containsKey(method)) throw new PageServer.ApiError(404, "no method " + method + " in this trace");
        // The count apart: a count over the window of a sorted list would sort every call.
        long total = TraceView.asLong(trace.rows("SELECT count(*) FROM events WHERE host = ? AND kind = 1 AND method = ?",
                host, method).get(0)[0]);
        List<Object[]> rows = trace.rows("SELECT thread, seq, time FROM events "
                + "WHERE host = ? AND kind = 1 AND method = ? ORDER BY time, thread, seq LIMIT ? OFFSET ?",
                host, method, LIST_LIMIT, offset);
        List<CallDetail.CallRef> refs = new ArrayList<>();
        for (Object[] r : rows) refs.add(new CallDetail.CallRef(TraceView.asInt(r[0]), TraceView.asLong(r[1]), method));
        Map<CallDetail.CallRef, String> previews = CallDetail.previews(trace, host, refs);
        Json j = new Json().object().field("method", method).field("name", names.get(method).full())
                .field("total", total).field("offset", offset).key("calls").array();
        for (int i = 0; i < rows.size(); i++) {
            CallDetail.CallRef c = refs.get(i);
            TraceView.ThreadInfo t = info.threads.get(c.thread);
            j.object().field("thread", c.thread).field("threadName", t == null ? null : t.name).field("seq", c.seq)
                    .field("start", TraceView.asLong(rows.get(i)[2]) - info.origin).field("label", previews.get(c)).end();
        }
        return j.end().end().toString();
    }

    /** Writes to one field in time order, LIST_LIMIT at a time: who wrote what where. */
    static String history(TraceView trace, Params p) throws PageServer.ApiError, SQLException {
        int host = trace.host(p);
        int field = p.integer("field", Integer.MIN_VALUE, Integer.MAX_VALUE);
        int offset = p.integer("offset", 0, MAX_OFFSET, 0);
        TraceView.HostInfo info = trace.info(host);
        List<Object[]> f = trace.rows("SELECT class, name, descriptor FROM fields WHERE field = ?", field);
        if (f.isEmpty()) throw new PageServer.ApiError(404, "no field " + field + " in this trace");
        long total = TraceView.asLong(trace.rows("SELECT count(*) FROM events WHERE host = ? AND kind = 6 AND field = ?",
                host, field).get(0)[0]);
        List<Object[]> rows = trace.rows("SELECT e.thread, e.seq, e.time, e.method, e.object, e.vkind, e.vlong, e.vdouble, "
                + "e.frame, s.line FROM (SELECT * FROM events WHERE host = ? AND kind = 6 AND field = ? "
                + "ORDER BY time, thread, seq LIMIT ? OFFSET ?) e LEFT JOIN sites s ON s.site = e.site ORDER BY e.time, e.thread, e.seq",
                host, field, LIST_LIMIT, offset);
        List<Long> objectIds = new ArrayList<>();
        List<Integer> methodIds = new ArrayList<>();
        for (Object[] r : rows) {
            objectIds.add(TraceView.asLong(r[4]));
            if ("L".equals(r[5])) objectIds.add(TraceView.asLong(r[6]));
            methodIds.add(TraceView.asInt(r[3]));
        }
        Map<Long, TraceView.ObjectRow> objects = trace.objects(host, objectIds);
        Map<Integer, TraceView.MethodName> names = trace.methods(methodIds);
        Json j = new Json().object().field("field", field).field("name", f.get(0)[0] + "." + f.get(0)[1])
                .field("descriptor", TraceView.asString(f.get(0)[2]))
                .field("total", total).field("offset", offset).key("writes").array();
        for (Object[] r : rows) {
            int thread = TraceView.asInt(r[0]);
            TraceView.ThreadInfo t = info.threads.get(thread);
            j.object().field("thread", thread).field("threadName", t == null ? null : t.name)
                    .field("seq", TraceView.asLong(r[1])).field("time", TraceView.asLong(r[2]) - info.origin)
                    .field("method", trace.methodLabel(names, TraceView.asInt(r[3])))
                    .field("target", TraceView.object(TraceView.asLong(r[4]), objects))
                    .field("value", TraceView.value(TraceView.asString(r[5]), TraceView.asLong(r[6]),
                            TraceView.asDouble(r[7]), objects))
                    .field("call", TraceView.asLong(r[8])).field("line", TraceView.asInt(r[9])).end();
        }
        return j.end().end().toString();
    }
}
