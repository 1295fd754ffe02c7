package zev.query;

import java.sql.SQLException;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import java.util.TreeMap;

/**
 * One call as the page's panel shows it: receiver, arguments, result or exception, its caller,
 * its callees and the writes it made (each list bounded), read in two passes over the thread's
 * events.
 */
final class CallDetail {
    static final int LIMIT = 200;

    private CallDetail() {}

    /** A call: the seq of its entry on its thread. */
    static final class CallRef {
        final int thread;
        final long seq;
        final Integer method;

        CallRef(int thread, long seq, Integer method) {
            this.thread = thread;
            this.seq = seq;
            this.method = method;
        }

        @Override
        public boolean equals(Object o) {
            return o instanceof CallRef && ((CallRef) o).thread == thread && ((CallRef) o).seq == seq;
        }

        @Override
        public int hashCode() {
            return Objects.hash(thread, seq);
        }
    }

    static String answer(TraceView trace, Params p) throws PageServer.ApiError, SQLException {
        int host = trace.host(p);
        TraceView.ThreadInfo thread = trace.thread(host, p);
        long seq = p.number("seq", 0, Long.MAX_VALUE);
        TraceView.HostInfo info = trace.info(host);
        List<Object[]> head = trace.rows("SELECT seq, kind, time, method, site, field, object, slot, vkind, vlong, vdouble, "
                + "depth, frame, NULL FROM events WHERE host = ? AND thread = ? AND seq = ?", host, thread.thread, seq);
        if (head.isEmpty()) throw new PageServer.ApiError(404, "no event " + seq + " on thread " + thread.thread + " of host " + host);
        Object[] enter = head.get(0);
        if (TraceView.asInt(enter[1]) != 1) {
            throw new PageServer.ApiError(404, "event " + seq + " on thread " + thread.thread + " is not the entry of a call");
        }
        // Every event whose frame the call is, in one pass (they follow its entry in seq and in
        // time, which bounds the pass from below); then the first LIMIT of each list, and its size.
        List<Object[]> rows = trace.rows("WITH c AS MATERIALIZED (SELECT seq, kind, time, method, site, field, object, slot, "
                + "vkind, vlong, vdouble, depth, frame FROM events WHERE host = ? AND thread = ? AND seq > ? AND time >= ? "
                + "AND frame = ?), n AS (SELECT kind, count(*) AS total FROM c GROUP BY kind) "
                + "SELECT c.*, n.total FROM ((SELECT * FROM c WHERE kind IN (2, 3, 5)) "
                + "UNION ALL (SELECT * FROM c WHERE kind = 1 ORDER BY seq LIMIT ?) "
                + "UNION ALL (SELECT * FROM c WHERE kind IN (6, 7) ORDER BY seq LIMIT ?) "
                + "UNION ALL (SELECT * FROM c WHERE kind = 4 ORDER BY seq LIMIT ?)) c LEFT JOIN n ON n.kind = c.kind ORDER BY c.seq",
                host, thread.thread, seq, enter[2], seq, LIMIT, LIMIT, LIMIT);
        int method = TraceView.asInt(enter[3]);
        Object[] exit = null;
        TreeMap<Integer, Object[]> args = new TreeMap<>();
        List<Object[]> callees = new ArrayList<>(), writes = new ArrayList<>(), thrown = new ArrayList<>();
        long calleesTotal = 0, writesTotal = 0;
        long[] writeTotals = new long[9];
        Set<Long> objectIds = new LinkedHashSet<>();
        Set<Integer> methodIds = new LinkedHashSet<>(List.of(method));
        objectIds.add(TraceView.asLong(enter[6]));
        for (Object[] r : rows) {
            int kind = TraceView.asInt(r[1]);
            if ("L".equals(r[8])) objectIds.add(TraceView.asLong(r[9]));
            switch (kind) {
                case 1:
                    if (callees.size() < LIMIT) callees.add(r);
                    calleesTotal = TraceView.asLong(r[13]);
                    methodIds.add(TraceView.asInt(r[3]));
                    break;
                case 2: case 3:
                    exit = r;
                    objectIds.add(TraceView.asLong(r[6]));
                    break;
                case 4:
                    if (thrown.size() < LIMIT) thrown.add(r);
                    objectIds.add(TraceView.asLong(r[6]));
                    break;
                case 5:
                    args.put(TraceView.asInt(r[7]), r);
                    break;
                case 6: case 7:
                    if (writes.size() < LIMIT) writes.add(r);
                    writeTotals[kind] = TraceView.asLong(r[13]);
                    objectIds.add(TraceView.asLong(r[6]));
                    break;
                default:
                    break;
            }
        }
        writesTotal = writeTotals[6] + writeTotals[7];

        Long callerSeq = TraceView.asLong(enter[12]);
        Integer callerMethod = null;
        if (callerSeq != null) {
            List<Object[]> c = trace.rows("SELECT method FROM events WHERE host = ? AND thread = ? AND seq = ? AND kind = 1",
                    host, thread.thread, callerSeq);
            if (!c.isEmpty()) callerMethod = TraceView.asInt(c.get(0)[0]);
            methodIds.add(callerMethod);
        }
        List<CallRef> calleeRefs = new ArrayList<>();
        for (Object[] r : callees) calleeRefs.add(new CallRef(thread.thread, TraceView.asLong(r[0]), TraceView.asInt(r[3])));
        Map<CallRef, String> previews = previews(trace, host, calleeRefs);

        Map<Long, TraceView.ObjectRow> objects = trace.objects(host, objectIds);
        Map<Integer, TraceView.MethodName> names = trace.methods(methodIds);
        TraceView.MethodName name = names.get(method);

        Json j = new Json().object().field("host", host).field("thread", thread.thread).field("threadName", thread.name)
                .field("seq", seq).key("method").object().field("id", method)
                .field("name", trace.methodLabel(names, method))
                .field("descriptor", name == null ? null : name.descriptor)
                .field("line", name == null ? null : name.line).end()
                .field("start", TraceView.asLong(enter[2]) - info.origin).field("depth", TraceView.asInt(enter[11]))
                .field("receiver", TraceView.object(TraceView.asLong(enter[6]), objects));
        List<String> types = name == null ? List.of() : parameterTypes(name.descriptor);
        j.key("args").array();
        int count = Math.max(types.size(), args.isEmpty() ? 0 : args.lastKey() + 1);
        for (int slot = 0; slot < count; slot++) {
            Object[] a = args.get(slot);
            j.object().field("slot", slot).field("type", slot < types.size() ? types.get(slot) : null)
                    .field("value", a == null ? null : TraceView.value(TraceView.asString(a[8]), TraceView.asLong(a[9]),
                            TraceView.asDouble(a[10]), objects)).end();
        }
        j.end().field("valuesRecorded", !args.isEmpty() || (exit != null && (exit[8] != null || exit[6] != null)));
        j.key("outcome").object();
        if (exit == null) {
            j.field("kind", "open");
        } else {
            j.field("kind", TraceView.asInt(exit[1]) == 2 ? "return" : "throw")
                    .field("value", TraceView.asInt(exit[1]) == 2
                            ? TraceView.value(TraceView.asString(exit[8]), TraceView.asLong(exit[9]), TraceView.asDouble(exit[10]), objects)
                            : TraceView.object(TraceView.asLong(exit[6]), objects))
                    .field("end", TraceView.asLong(exit[2]) - info.origin)
                    .field("nanos", TraceView.asLong(exit[2]) - TraceView.asLong(enter[2]));
        }
        j.end();
        j.key("caller");
        if (callerSeq == null) j.nul();
        else j.object().field("seq", callerSeq).field("name", callerMethod == null ? null : trace.methodLabel(names, callerMethod)).end();
        j.field("calleesTotal", calleesTotal).key("callees").array();
        for (int i = 0; i < callees.size(); i++) {
            Object[] r = callees.get(i);
            j.object().field("seq", TraceView.asLong(r[0])).field("name", trace.methodLabel(names, TraceView.asInt(r[3])))
                    .field("label", previews.get(calleeRefs.get(i))).end();
        }
        j.end();
        exceptions(trace, host, thread.thread, thrown, objects, j);
        writes(trace, writes, writesTotal, objects, j);
        return j.end().toString();
    }

    private static void exceptions(TraceView trace, int host, int thread, List<Object[]> thrown,
            Map<Long, TraceView.ObjectRow> objects, Json j) throws SQLException {
        Map<Long, Object[]> described = new HashMap<>();
        List<Object> seqs = new ArrayList<>();
        for (Object[] r : thrown) seqs.add(r[0]);
        if (!seqs.isEmpty()) {
            for (Object[] r : trace.rows("SELECT seq, class, message, line, CASE WHEN method IS NULL THEN where_text END FROM exceptions WHERE host = ? AND thread = ? AND seq IN ("
                    + TraceView.marks(seqs.size()) + ")", TraceView.concat(new Object[] {host, thread}, seqs))) {
                described.put(TraceView.asLong(r[0]), r);
            }
        }
        j.key("exceptions").array();
        for (Object[] r : thrown) {
            Object[] d = described.get(TraceView.asLong(r[0]));
            j.object().field("seq", TraceView.asLong(r[0])).field("object", TraceView.object(TraceView.asLong(r[6]), objects))
                    .field("class", d == null ? null : TraceView.asString(d[1]))
                    .field("message", d == null ? null : TraceView.asString(d[2]))
                    .field("line", d == null ? null : TraceView.asInt(d[3]))
                    .field("where", d == null ? null : TraceView.asString(d[4])).end();
        }
        j.end();
    }

    private static void writes(TraceView trace, List<Object[]> writes, long total, Map<Long, TraceView.ObjectRow> objects,
            Json j) throws SQLException {
        Set<Object> fieldIds = new LinkedHashSet<>(), siteIds = new LinkedHashSet<>();
        for (Object[] r : writes) {
            if (r[5] != null) fieldIds.add(r[5]);
            if (r[4] != null) siteIds.add(r[4]);
        }
        Map<Integer, String> fields = new HashMap<>();
        if (!fieldIds.isEmpty()) {
            for (Object[] r : trace.rows("SELECT field, class, name FROM fields WHERE field IN (" + TraceView.marks(fieldIds.size()) + ")",
                    fieldIds.toArray())) {
                fields.put(TraceView.asInt(r[0]), r[1] + "." + r[2]);
            }
        }
        Map<Integer, Integer> lines = new HashMap<>();
        if (!siteIds.isEmpty()) {
            for (Object[] r : trace.rows("SELECT site, line FROM sites WHERE site IN (" + TraceView.marks(siteIds.size()) + ")",
                    siteIds.toArray())) {
                lines.put(TraceView.asInt(r[0]), TraceView.asInt(r[1]));
            }
        }
        j.field("writesTotal", total).key("writes").array();
        for (Object[] r : writes) {
            boolean field = TraceView.asInt(r[1]) == 6;
            Integer fieldId = TraceView.asInt(r[5]);
            j.object().field("seq", TraceView.asLong(r[0])).field("kind", field ? "field" : "array")
                    .field("field", field ? fields.getOrDefault(fieldId, fieldId == null ? null : "field " + fieldId) : null)
                    .field("target", TraceView.object(TraceView.asLong(r[6]), objects))
                    .field("index", field ? null : TraceView.asInt(r[7]))
                    .field("value", TraceView.value(TraceView.asString(r[8]), TraceView.asLong(r[9]), TraceView.asDouble(r[10]), objects))
                    .field("line", lines.get(TraceView.asInt(r[4]))).end();
        }
        j.end();
    }

    /** One line per call: Parser.parse("12") -> 12, Parser.digit('x') threw ..., in one pass for all. */
    static Map<CallRef, String> previews(TraceView trace, int host, List<CallRef> calls) throws SQLException {
        Map<CallRef, String> out = new HashMap<>();
        if (calls.isEmpty()) return out;
        Set<Object> threads = new LinkedHashSet<>(), seqs = new LinkedHashSet<>();
        Set<Integer> methodIds = new LinkedHashSet<>();
        for (CallRef c : calls) {
            threads.add(c.thread);
            seqs.add(c.seq);
            methodIds.add(c.method);
        }
        long first = Long.MAX_VALUE;
        for (CallRef c : calls) first = Math.min(first, c.seq);
        Object[] params = TraceView.concat(TraceView.concat(new Object[] {host, first}, threads), seqs);
        // A call's arguments and exit follow its entry: seq bounds the pass from below.
        List<Object[]> rows = trace.rows("SELECT thread, frame, kind, slot, object, vkind, vlong, vdouble FROM events "
                + "WHERE host = ? AND seq > ? AND kind IN (2, 3, 5) AND thread IN (" + TraceView.marks(threads.size()) + ") AND frame IN ("
                + TraceView.marks(seqs.size()) + ") ORDER BY thread, frame, slot", params);
        Map<CallRef, List<Object[]>> byCall = new HashMap<>();
        Set<Long> objectIds = new LinkedHashSet<>();
        for (Object[] r : rows) {
            CallRef c = new CallRef(TraceView.asInt(r[0]), TraceView.asLong(r[1]), null);
            byCall.computeIfAbsent(c, k -> new ArrayList<>()).add(r);
            objectIds.add(TraceView.asLong(r[4]));
            if ("L".equals(r[5])) objectIds.add(TraceView.asLong(r[6]));
        }
        Map<Long, TraceView.ObjectRow> objects = trace.objects(host, objectIds);
        Map<Integer, TraceView.MethodName> names = trace.methods(methodIds);
        for (CallRef c : calls) {
            TraceView.MethodName m = names.get(c.method);
            StringBuilder sb = new StringBuilder(m == null ? "method " + c.method : m.shortName()).append('(');
            String outcome = " (did not return)";
            boolean anyArg = false;
            for (Object[] r : byCall.getOrDefault(c, List.of())) {
                int kind = TraceView.asInt(r[2]);
                if (kind == 5) {
                    if (anyArg) sb.append(", ");
                    anyArg = true;
                    sb.append(TraceView.value(TraceView.asString(r[5]), TraceView.asLong(r[6]), TraceView.asDouble(r[7]), objects));
                } else if (kind == 2) {
                    String v = TraceView.value(TraceView.asString(r[5]), TraceView.asLong(r[6]), TraceView.asDouble(r[7]), objects);
                    outcome = v.isEmpty() ? "" : " \u2192 " + v;
                } else {
                    String t = TraceView.object(TraceView.asLong(r[4]), objects);
                    outcome = t == null ? " threw" : " threw " + t;
                }
            }
            if (!anyArg && m != null && !parameterTypes(m.descriptor).isEmpty()) sb.append('\u2026');
            out.put(c, sb.append(')').append(outcome).toString());
        }
        return out;
    }

    /** "(Ljava/lang/String;[IC)V" as String, int[], char. */
    static List<String> parameterTypes(String descriptor) {
        List<String> out = new ArrayList<>();
        if (descriptor == null || !descriptor.startsWith("(")) return out;
        int i = 1;
        while (i < descriptor.length() && descriptor.charAt(i) != ')') {
            int dims = 0;
            while (descriptor.charAt(i) == '[') {
                dims++;
                i++;
            }
            String base;
            char c = descriptor.charAt(i);
            if (c == 'L') {
                int semi = descriptor.indexOf(';', i);
                if (semi < 0) return out;
                base = Values.simple(descriptor.substring(i + 1, semi).replace('/', '.'));
                i = semi + 1;
            } else {
                base = Values.arrayType("[" + c).replace("[", "");
                i++;
            }
            out.add(base + "[]".repeat(dims));
        }
        return out;
    }
}
