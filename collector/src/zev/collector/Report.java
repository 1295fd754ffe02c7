package zev.collector;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.TreeSet;
import org.objectweb.asm.Type;

/** The end-of-session summary (text) and the self-contained HTML page of the call tree. */
final class Report {
    private static final int MAX_HTML_DEPTH = 300;
    private static final int MAX_HTML_NODES = 20_000;  // the rest of a node's callees show as one
    private int htmlNodes;

    private final StructureDb db;
    private final Session s;
    private final int top;
    // Methods of this VM by class, name and signature: exceptions name their method this way.
    private final Map<String, StructureDb.Method> bySignature = new HashMap<>();
    private final Map<String, String> descByName = new HashMap<>();
    private final java.util.Set<String> overloaded = new java.util.HashSet<>();

    private final String workingSet;

    Report(StructureDb db, Session s, int top, String workingSet) {
        this.db = db;
        this.workingSet = workingSet;
        this.s = s;
        this.top = top;
        for (int id : s.tracedReported) index(id);
        for (int id : s.instrumentedIds) index(id);
    }

    private void index(int id) {
        StructureDb.Method m = db.method(id);
        if (m == null) return;
        bySignature.put(m.className + "." + m.name + m.desc, m);
        String named = m.className + "." + m.name;
        String other = descByName.putIfAbsent(named, m.desc);
        if (other != null && !other.equals(m.desc)) overloaded.add(named);
    }

    String label(int id) {
        StructureDb.Method m = db.method(id);
        return m == null ? "method #" + id : pretty(m.className, m.name, m.desc);
    }

    /**
     * Class and method name; the parameter types too when the class has several methods of that
     * name here, so that a call from one overload to another does not read as recursion.
     */
    String shortLabel(int id) {
        StructureDb.Method m = db.method(id);
        if (m == null) return "#" + id;
        String c = m.className.substring(m.className.lastIndexOf('/') + 1);
        if (!overloaded.contains(m.className + "." + m.name)) return c + "." + m.name;
        String full = pretty(m.className, m.name, m.desc);
        return c + "." + m.name + full.substring(full.indexOf('('));
    }

    static String pretty(String className, String name, String desc) {
        StringBuilder sb = new StringBuilder(className.replace('/', '.')).append('.').append(name).append('(');
        try {
            Type[] args = Type.getArgumentTypes(desc);
            for (int i = 0; i < args.length; i++) {
                if (i > 0) sb.append(", ");
                sb.append(args[i].getClassName());
            }
        } catch (RuntimeException e) {
            sb.append(desc);
        }
        return sb.append(')').toString();
    }

    private String path(List<Integer> ids) {
        if (ids.isEmpty()) return "(no traced caller)";
        StringBuilder sb = new StringBuilder();
        for (int id : ids) {
            if (sb.length() > 0) sb.append(" > ");
            sb.append(shortLabel(id));
        }
        return sb.toString();
    }

    /** The exception's method, when the collector instrumented it for this VM. */
    private StructureDb.Method thrower(CallTree.Exception e) {
        String cls = e.classSig.startsWith("L") && e.classSig.endsWith(";")
                ? e.classSig.substring(1, e.classSig.length() - 1) : e.classSig;
        return bySignature.get(cls + "." + e.methodName + e.methodSig);
    }

    private String where(CallTree.Exception e) {
        String cls = e.classSig.startsWith("L") && e.classSig.endsWith(";")
                ? e.classSig.substring(1, e.classSig.length() - 1) : e.classSig;
        StructureDb.Method m = thrower(e);
        if (m == null) return pretty(cls, e.methodName, e.methodSig) + " at bytecode " + e.location;
        // The VM's index is the instrumented method's: the method as compiled has its own.
        String at = pretty(cls, e.methodName, e.methodSig) + " at bytecode " + m.originalBci(e.location);
        int line = m.lineAt(e.location);
        if (line > 0) at += ", line " + line;
        return at;
    }

    String summary() {
        StringBuilder out = new StringBuilder();
        synchronized (s) {
            CallTree t = s.tree;
            out.append("== zev summary: ").append(s.clientName).append(" (host ").append(s.hostId).append(") ==\n");
            if (!s.agentConnected) out.append("(no agent connection matched this trace)\n");
            out.append(String.format("classes registered:                 %d%n", s.registered));
            out.append(String.format("classes instrumented in this run:   %d%n", s.instrumented));
            // Classes declined in an earlier run come from the agent's cache with their record's id.
            Map<String, Integer> reasons = new TreeMap<>(s.declined);
            int records = 0;
            for (int id : s.tracedReported) {
                StructureDb.Method m = db.method(id);
                if (m == null || !m.isDecline()) continue;
                records++;
                if (!s.declineRecords.contains(id)) reasons.merge(m.desc, 1, Integer::sum);
            }
            int declined = 0;
            for (int n : reasons.values()) declined += n;
            out.append(String.format("classes left unchanged:             %d", declined));
            if (declined > 0) {
                List<String> why = new ArrayList<>();
                reasons.forEach((k, v) -> why.add(k + ": " + v));
                out.append("  (").append(String.join("; ", why)).append(')');
            }
            out.append('\n');
            int fromCache = 0;
            TreeSet<String> cachedClasses = new TreeSet<>();
            for (int id : s.tracedReported) {
                if (s.instrumentedIds.contains(id)) continue;
                StructureDb.Method m = db.method(id);
                if (m != null && m.isDecline()) continue;
                fromCache++;
                cachedClasses.add(m == null ? "?" : m.className);
            }
            int reported = s.tracedReported.size() - records;
            out.append(String.format("traced methods reported:            %d  (this run's classes: %d;"
                    + " from the agent's cache: %d, in %d classes)%n",
                    reported, reported - fromCache, fromCache, cachedClasses.size()));
            out.append(String.format("threads traced: %d, events: %d%n", t.threadCount(), t.events));
            List<CallTree.Group> groups = t.groups();
            if (groups.size() < t.threadCount()) {
                List<String> names = new ArrayList<>();
                for (int i = 0; i < Math.min(top, groups.size()); i++) {
                    names.add(groups.get(i).pattern + " " + groups.get(i).threads);
                }
                if (groups.size() > top) names.add("(" + (groups.size() - top) + " more names)");
                out.append("threads by name: ").append(String.join(", ", names)).append('\n');
            }
            if (!s.lost.isEmpty()) {
                long lost = 0;
                List<String> why = new ArrayList<>();
                for (Map.Entry<String, Long> e : s.lost.entrySet()) {
                    lost += e.getValue();
                    why.add(e.getKey() + ": " + e.getValue());
                }
                out.append("events lost: ").append(lost).append("  (").append(String.join("; ", why))
                        .append(")\n");
            }
            if (s.endedByHalt) {
                out.append("run ended by Runtime.halt: the exit hooks did not run; the trace has what"
                        + " the runtime sent\n");
            }

            out.append("calls per method:\n");
            List<Map.Entry<Integer, Long>> calls = new ArrayList<>(t.callsByMethod().entrySet());
            calls.sort((a, b) -> b.getValue() != a.getValue().longValue()
                    ? Long.compare(b.getValue(), a.getValue()) : label(a.getKey()).compareTo(label(b.getKey())));
            for (int i = 0; i < Math.min(top, calls.size()); i++) {
                out.append(String.format("%10d  %s%n", calls.get(i).getValue(), label(calls.get(i).getKey())));
            }
            if (calls.size() > top) out.append(String.format("%10s  (%d more methods)%n", "", calls.size() - top));

            out.append("hottest call paths (recursion folded):\n");
            CallTree.Folded folded = t.foldedPaths();
            // Sorted by count; names are made for the shown ones and those tied with the last shown.
            long[] sorted = new long[folded.size - 1];
            for (int i = 1; i < folded.size; i++) sorted[i - 1] = folded.count[i];
            java.util.Arrays.sort(sorted);
            int shown = Math.min(top, sorted.length);
            long least = shown == 0 ? 0 : sorted[sorted.length - shown];
            List<Map.Entry<String, Long>> paths = new ArrayList<>();
            int ties = 0;
            for (int i = 1; i < folded.size; i++) {
                // Of very many paths tied with the last shown, the first ones seen.
                if (folded.count[i] > least || folded.count[i] == least && ties++ < 1000) {
                    paths.add(Map.entry(path(folded.path(i)), folded.count[i]));
                }
            }
            paths.sort((a, b) -> b.getValue() != a.getValue().longValue()
                    ? Long.compare(b.getValue(), a.getValue()) : a.getKey().compareTo(b.getKey()));
            for (int i = 0; i < shown; i++) {
                out.append(String.format("%10d  %s%n", paths.get(i).getValue(), paths.get(i).getKey()));
            }
            if (t.foldedCalls > 0) {
                out.append(String.format("%10d  calls past the %d call paths kept, folded into their callers%n",
                        t.foldedCalls, CallTree.MAX_NODES));
            }

            Map<String, long[]> traced = new LinkedHashMap<>();
            Map<String, long[]> other = new LinkedHashMap<>();
            for (CallTree.Exception e : t.exceptions()) {
                String key = e.exceptionClass + (e.message.isEmpty() ? "" : ": " + e.message) + "\n"
                        + "thrown in " + where(e) + "\n" + "thread " + e.group.label() + ", path "
                        + path(t.pathTo(e.at));
                (thrower(e) != null ? traced : other).computeIfAbsent(key, k -> new long[1])[0] += e.count;
            }
            out.append("exceptions in traced methods: ").append(count(traced)).append('\n');
            exceptions(out, traced, top);
            out.append("exceptions elsewhere: ").append(count(other)).append('\n');
            exceptions(out, other, Math.min(top, 5));
            if (t.exceptionsUncounted > 0) {
                out.append("exceptions not grouped (past ").append(CallTree.MAX_EXCEPTION_GROUPS)
                        .append(" kinds): ").append(t.exceptionsUncounted).append('\n');
            }
            // Classes the agent served from its cache were neither sent nor registered: their
            // traced methods name them.
            java.util.Set<String> loaded = new java.util.HashSet<>(s.loadedClasses);
            for (int id : s.tracedReported) {
                StructureDb.Method m = db.method(id);
                if (m != null) loaded.add(m.className);
            }
            for (String w : WorkingSet.unmatched(workingSet, loaded)) out.append("warning: ").append(w).append('\n');
            if (s.agentError != null) out.append("agent connection: ").append(s.agentError).append('\n');
            if (s.traceError != null) out.append("trace channel: ").append(s.traceError).append('\n');
            if (!s.traceAttached) out.append("trace: none (the runtime opened no trace channel)\n");
        }
        return out.toString();
    }

    private static long count(Map<String, long[]> groups) {
        long n = 0;
        for (long[] c : groups.values()) n += c[0];
        return n;
    }

    /** The most frequent groups first (in the order first thrown among equals), at most limit. */
    private static void exceptions(StringBuilder out, Map<String, long[]> groups, int limit) {
        List<Map.Entry<String, long[]>> ordered = new ArrayList<>(groups.entrySet());
        ordered.sort((a, b) -> Long.compare(b.getValue()[0], a.getValue()[0]));
        int shown = 0;
        for (Map.Entry<String, long[]> g : ordered) {
            if (shown++ == limit) {
                out.append(String.format("%10s  (%d more)%n", "", groups.size() - limit));
                break;
            }
            String[] lines = g.getKey().split("\n");
            out.append(String.format("%10d  %s%n", g.getValue()[0], lines[0]));
            for (int i = 1; i < lines.length; i++) out.append(String.format("%10s    %s%n", "", lines[i]));
        }
    }

    // ---- HTML ----

    void writeHtml(Path file, String summary) throws IOException {
        StringBuilder json = new StringBuilder();
        synchronized (s) {
            CallTree t = s.tree;
            node(json, t, t.subtreeCalls(), 0, 0);
        }
        String title = "zev trace: " + s.clientName + " (host " + s.hostId + ")";
        String page = HTML.replace("@TITLE@", escape(title))
                .replace("@SUMMARY@", escape(summary))
                .replace("@DATA@", json.toString().replace("</", "<\\/"));
        Files.writeString(file, page, StandardCharsets.UTF_8);
    }

    private void node(StringBuilder json, CallTree t, long[] subtree, int n, int depth) {
        // Iterative over siblings, recursive over depth, which is capped.
        htmlNodes++;
        int id = t.method(n);
        String name = n == 0 ? "all threads" : id == 0 ? t.rootLabel(n) : label(id);
        json.append("{\"n\":").append(quote(name)).append(",\"c\":").append(t.calls[n]).append(",\"s\":")
                .append(subtree[n]).append(",\"t\":").append(t.nanos[n]).append(",\"x\":")
                .append(t.exceptionCount[n]).append(",\"o\":").append(t.thrownOut[n]);
        if (t.hasChildren(n)) {
            json.append(",\"k\":[");
            boolean first = true;
            if (depth >= MAX_HTML_DEPTH) {
                long calls = 0;
                long nanos = 0;
                for (int c : t.children(n)) {
                    calls += subtree[c];
                    nanos += t.nanos[c];
                }
                json.append("{\"n\":\"(deeper calls)\",\"c\":").append(calls).append(",\"s\":").append(calls)
                        .append(",\"t\":").append(nanos).append(",\"x\":0,\"o\":0}");
            } else {
                long moreCalls = 0;
                long moreNanos = 0;
                for (int c : t.children(n)) {
                    if (htmlNodes >= MAX_HTML_NODES) {
                        moreCalls += subtree[c];
                        moreNanos += t.nanos[c];
                        continue;
                    }
                    if (!first) json.append(',');
                    first = false;
                    node(json, t, subtree, c, depth + 1);
                }
                if (moreCalls > 0) {
                    if (!first) json.append(',');
                    json.append("{\"n\":\"(more calls)\",\"c\":").append(moreCalls).append(",\"s\":")
                            .append(moreCalls).append(",\"t\":").append(moreNanos).append(",\"x\":0,\"o\":0}");
                }
            }
            json.append(']');
        }
        json.append('}');
    }

    static String quote(String text) {
        StringBuilder sb = new StringBuilder("\"");
        for (char c : text.toCharArray()) {
            if (c == '"' || c == '\\') sb.append('\\').append(c);
            else if (c < 0x20 || c == '<' || c == '>' || c == '&') sb.append(String.format("\\u%04x", (int) c));
            else sb.append(c);
        }
        return sb.append('"').toString();
    }

    static String escape(String text) {
        return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;");
    }

    private static final String HTML = String.join("\n",
            "<!DOCTYPE html>",
            "<html><head><meta charset=\"utf-8\"><title>@TITLE@</title>",
            "<style>",
            "body{font:13px sans-serif;margin:16px;color:#222}",
            "#bar button{margin-right:6px}",
            "#flame{position:relative;width:100%;margin-top:10px}",
            ".f{position:absolute;height:17px;box-sizing:border-box;border:1px solid #fff;overflow:hidden;",
            "white-space:nowrap;font:11px monospace;line-height:15px;padding:0 3px;cursor:pointer;",
            "background:#f2a65a}",
            ".f.t{background:#9bb8d3}",
            ".f.x{background:#e0413a;color:#fff}",
            "pre{background:#f6f6f6;padding:8px;overflow:auto}",
            "#info{margin-top:6px;font:12px monospace;min-height:16px}",
            "</style></head><body>",
            "<h2>@TITLE@</h2>",
            "<div id=\"bar\">width by <button id=\"bt\">time</button><button id=\"bc\">calls</button>",
            "<button id=\"br\">reset zoom</button> red: an exception was thrown there</div>",
            "<div id=\"info\">click a frame to zoom in</div>",
            "<div id=\"flame\"></div>",
            "<h3>Summary</h3><pre>@SUMMARY@</pre>",
            "<script>",
            "var data=@DATA@;",
            "var by='t',zoom=data;",
            "function w(n){return by=='t'?n.t:n.s;}",
            "function label(n){return n.n+' - '+n.c+' calls, '+(n.t/1e6).toFixed(3)+' ms'",
            "+(n.x?', '+n.x+' exception(s) thrown':'')+(n.o?', '+n.o+' exit(s) by exception':'');}",
            "function draw(){",
            " var el=document.getElementById('flame');el.innerHTML='';var rows=0;",
            " var stack=[[zoom,0,100,0]];",
            " while(stack.length){var it=stack.pop(),n=it[0],x=it[1],width=it[2],d=it[3];",
            "  if(width<0.05)continue;rows=Math.max(rows,d+1);",
            "  var e=document.createElement('div');e.className='f'+(n.x?' x':'')+(d==0||n===data?' t':'');",
            "  e.style.left=x+'%';e.style.width=width+'%';e.style.top=(d*17)+'px';",
            "  e.textContent=n.n;e.title=label(n);",
            "  (function(n){e.onclick=function(){zoom=n;draw();};",
            "   e.onmouseover=function(){document.getElementById('info').textContent=label(n);};})(n);",
            "  el.appendChild(e);",
            "  var k=n.k||[],total=w(n),at=x;",
            "  for(var i=0;i<k.length;i++){var cw=total>0?width*w(k[i])/total:0;",
            "   stack.push([k[i],at,cw,d+1]);at+=cw;}}",
            " el.style.height=(rows*17+4)+'px';}",
            "document.getElementById('bt').onclick=function(){by='t';draw();};",
            "document.getElementById('bc').onclick=function(){by='c';draw();};",
            "document.getElementById('br').onclick=function(){zoom=data;draw();};",
            "draw();",
            "</script></body></html>",
            "");
}
