import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.Statement;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * zev serve's JSON API, over the demo-shaped trace of tests/page (demo-trace.sql) and over a
 * synthetic one large enough to meet every bound (bench/page/synthetic.sql): the answers, their
 * limits, and the one-line errors of bad requests. The server runs as the command does, in a
 * process of its own.
 */
final class ServeTests {
    private static final Path SOURCES = Path.of(System.getProperty("basedir", System.getProperty("user.dir")), "..", "..");
    private static final HttpClient HTTP = HttpClient.newHttpClient();

    @TempDir
    Path dir;

    /** The trace database's tables, written by the build from the collector's jar. */
    private static final Path SCHEMA = Path.of(System.getProperty("zev.collector.jar")).resolveSibling("trace-schema.sql");

    /** A trace database with the schema, made from SQL files of the source tree (and SQL given inline). */
    private Path trace(String name, List<String> files, String... statements) throws Exception {
        Path db = dir.resolve(name + ".duckdb");
        try (Connection c = DriverManager.getConnection("jdbc:duckdb:" + db); Statement s = c.createStatement()) {
            List<String> all = new ArrayList<>();
            all.add(Files.readString(SCHEMA));
            for (String f : files) all.add(Files.readString(SOURCES.resolve(f)));
            all.addAll(List.of(statements));
            for (String sql : all) {
                StringBuilder cur = new StringBuilder();
                for (String line : sql.split("\n")) {
                    if (line.strip().startsWith("--")) continue;
                    cur.append(line).append('\n');
                    if (line.strip().endsWith(";")) {
                        s.execute(cur.toString());
                        cur.setLength(0);
                    }
                }
                if (!cur.toString().isBlank()) s.execute(cur.toString());
            }
        }
        return db;
    }

    private Path demo() throws Exception {
        return trace("demo", List.of("tests/page/demo-trace.sql"));
    }

    /** zev serve in a child process, with the output it gave until it said where it serves. */
    static final class Server implements AutoCloseable {
        final Process process;
        final String url;
        final String said;

        Server(String... args) throws Exception {
            List<String> cmd = new ArrayList<>(List.of(Harness.CollectorProcess.javaBin(), "-cp",
                    System.getProperty("zev.collector.jar"), "zev.query.Main", "serve"));
            cmd.addAll(List.of(args));
            process = new ProcessBuilder(cmd).redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
            StringBuilder err = new StringBuilder();
            String found = null;
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
            var in = process.getErrorStream();
            while (found == null) {
                int b = in.read();
                Harness.check(b >= 0, "zev serve ended before it served: " + err);
                Harness.check(System.nanoTime() < deadline, "zev serve did not start within 60 s: " + err);
                err.append((char) b);
                Matcher m = Pattern.compile("serving (.*) at (http://\\S+/)\n").matcher(err);
                if (m.find()) found = m.group(2);
            }
            url = found;
            said = err.toString();
        }

        /** The next line zev serve says on standard error. */
        String nextLine() throws IOException {
            StringBuilder line = new StringBuilder();
            for (int b = process.getErrorStream().read(); b >= 0 && b != '\n'; b = process.getErrorStream().read()) {
                line.append((char) b);
            }
            return line.toString();
        }

        @Override
        public void close() {
            process.destroy();
            try {
                Harness.check(process.waitFor(30, TimeUnit.SECONDS), "zev serve did not stop on SIGTERM");
            } catch (InterruptedException e) {
                process.destroyForcibly();
                Thread.currentThread().interrupt();
            }
        }
    }

    private static HttpResponse<String> get(String url) throws IOException, InterruptedException {
        return HTTP.send(HttpRequest.newBuilder(URI.create(url)).build(), HttpResponse.BodyHandlers.ofString(StandardCharsets.UTF_8));
    }

    /** A request as written, for what a well-behaved client would not send; the whole answer. */
    private static String raw(Server s, String target, String host) throws IOException {
        try (java.net.Socket socket = new java.net.Socket("127.0.0.1", URI.create(s.url).getPort())) {
            socket.getOutputStream().write(("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n")
                    .getBytes(StandardCharsets.US_ASCII));
            return new String(socket.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        }
    }

    private static String ok(Server s, String question) throws Exception {
        HttpResponse<String> r = get(s.url + "api/" + question);
        assertEquals(200, r.statusCode(), question + ": " + r.body());
        assertTrue(r.headers().firstValue("Content-Type").orElse("").startsWith("application/json"), question);
        return r.body();
    }

    private static void has(String json, String... parts) {
        for (String p : parts) Harness.contains(json, p, "answer");
    }

    private static int count(String text, String part) {
        int n = 0;
        for (int i = text.indexOf(part); i >= 0; i = text.indexOf(part, i + 1)) n++;
        return n;
    }

    /** What the page asks for when it opens and on a click, over the demo's trace. */
    @Test
    void pageAnswers() throws Exception {
        Path db = demo();
        // The page counts events as the summary does: the arg rows of an entry are no events.
        String summary;
        try (Connection c = DriverManager.getConnection("jdbc:duckdb:" + db)) {
            summary = (String) Class.forName("zev.collector.Summary")
                    .getMethod("text", Connection.class, int.class, int.class, String.class).invoke(null, c, 1, 10, null);
        }
        Matcher counted = Pattern.compile("threads traced: 3, events: (\\d+)\n").matcher(summary);
        Harness.check(counted.find(), summary);
        String events = counted.group(1);
        try (Server s = new Server(db.toString(), "--port", "0")) {
            Harness.check(s.said.startsWith("serving " + db + " at http://127.0.0.1:"), s.said);
            HttpResponse<String> page = get(s.url);
            assertEquals(200, page.statusCode());
            has(page.body(), "<script src=\"page.js\">");
            assertTrue(get(s.url + "page.js").body().contains("async function api("), "the page's script is served");

            has(ok(s, "runs"), "\"agentProblem\":null,\"events\":" + events + "}");
            Matcher lanes = Pattern.compile("\"events\":(\\d+),").matcher(ok(s, "threads?host=1"));
            long inLanes = 0;
            while (lanes.find()) inLanes += Long.parseLong(lanes.group(1));
            assertEquals(Long.parseLong(events), inLanes, "the threads' events add up to the summary's");
            has(ok(s, "runs"), "\"trace\":\"demo.duckdb\"", "{\"host\":1,\"client\":\"zev\"", "{\"host\":2,\"client\":\"second\"",
                    "\"ending\":\"cut\",\"problem\":\"the trace ended without its end frame\"");
            // Busiest first (main: 34 rows, 11 of them arg rows); times from the host's first event.
            has(ok(s, "threads?host=1"), "\"duration\":4000,\"total\":3,\"threads\":[{\"thread\":1,\"name\":\"main\",\"events\":23,"
                    + "\"start\":0,\"end\":4000,\"maxDepth\":4},{\"thread\":2,\"name\":\"worker-1\"");

            // The whole run of main: every call exact, with how it ended.
            String whole = ok(s, "timeline?host=1&thread=1");
            has(whole, "\"exactDepth\":4,\"inWindow\":11", "[0,1,1,0,4000,\"return\"]", "[11,2,2,2000,2300,\"throw\"]",
                    "[13,3,3,2100,2200,\"throw\"]", "\"buckets\":[]");
            assertEquals(11, count(whole, "\"return\"]") + count(whole, "\"throw\"]"));
            // A window that starts inside fib(1): the calls open then come too, outermost first; a
            // call still running at the window's end is drawn to it ("later").
            String inside = ok(s, "timeline?host=1&thread=1&from=3250&to=3550&width=10");
            has(inside, "\"calls\":[[0,1,1,0,3550,\"later\"],[18,5,2,3000,3550,\"later\"],[20,5,3,3100,3550,\"later\"],"
                    + "[22,5,4,3200,3300,\"return\"],[25,5,4,3400,3500,\"return\"]]");
            // A window after a call has ended does not show it.
            String after = ok(s, "timeline?host=1&thread=1&from=1600&to=1900&width=10");
            has(after, "\"calls\":[[0,1,1,0,1900,\"later\"]]");

            // A call: receiver, argument, result, caller, callees with their own arguments and results.
            has(ok(s, "call?host=1&thread=1&seq=2"), "\"name\":\"demo.Parser.parse\"", "\"receiver\":\"demo.Parser#5\"",
                    "\"args\":[{\"slot\":0,\"type\":\"String\",\"value\":\"\\\"12\\\"\"}]",
                    "\"outcome\":{\"kind\":\"return\",\"value\":\"12\",\"end\":1500,\"nanos\":500}",
                    "\"caller\":{\"seq\":0,\"name\":\"demo.Main.main\"}", "\"calleesTotal\":2,",
                    "{\"seq\":4,\"name\":\"demo.Parser.digit\",\"label\":\"Parser.digit('1') \u2192 1\"}");
            // The call that threw: the exception's row, with message and line.
            has(ok(s, "call?host=1&thread=1&seq=13"), "\"outcome\":{\"kind\":\"throw\",\"value\":\"java.lang.NumberFormatException#13\"",
                    "\"exceptions\":[{\"seq\":15,\"object\":\"java.lang.NumberFormatException#13\",\"class\":\"java.lang.NumberFormatException\","
                    + "\"message\":\"not a digit: x\",\"line\":21,\"where\":null}]", "\"caller\":{\"seq\":11,\"name\":\"demo.Parser.parse\"}");
            // A write made by the call, and none of its caller's.
            has(ok(s, "call?host=1&thread=3&seq=1"), "\"writesTotal\":1,\"writes\":[{\"seq\":3,\"kind\":\"field\",\"field\":\"demo.Tally.total\","
                    + "\"target\":\"demo.Tally#30\",\"index\":null,\"value\":\"12\",\"line\":13}]");
            has(ok(s, "call?host=1&thread=3&seq=0"), "\"writesTotal\":0,\"writes\":[]", "\"caller\":null");

            // The flame graph: the collector's tree, folded threads under one root; a host without
            // one has it rebuilt from its events.
            has(ok(s, "flame?host=1"), "\"source\":\"call_paths\",\"partial\":false",
                    "[0,null,\"all threads\",0,4260,0,true]", "[-2,0,\"worker-*\",0,260,0,true]", "[7,-2,\"demo.Worker.run\",2,260,0,false]",
                    "[6,5,\"demo.Fib.fib\",2,200,0,false]");
            has(ok(s, "flame?host=2"), "\"source\":\"events\",\"partial\":false",
                    "[-1,0,\"main\",0,100,0,true]", "[1,-1,\"demo.Fib.fib\",1,100,0,false]");

            // Search is by "Class.name", case aside; a method's calls and a field's writes follow.
            has(ok(s, "search?q=PARSER.&host=1"), "{\"id\":3,\"name\":\"demo.Parser.digit\",\"descriptor\":\"(C)I\",\"calls\":3}",
                    "{\"id\":2,\"name\":\"demo.Parser.parse\",\"descriptor\":\"(Ljava/lang/String;)I\",\"calls\":2}", "\"fields\":[]");
            has(ok(s, "search?q=total&host=2"), "\"methods\":[]", "\"fields\":[{\"id\":1,\"name\":\"demo.Tally.total\"");
            has(ok(s, "calls?host=1&method=2"), "\"total\":2", "\"label\":\"Parser.parse(\\\"12\\\") \u2192 12\"",
                    "\"label\":\"Parser.parse(\\\"x1\\\") threw java.lang.NumberFormatException#13\"");
            has(ok(s, "history?host=1&field=1"), "\"total\":2", "\"threadName\":\"worker-1\",\"seq\":3,\"time\":1160,\"method\":\"demo.Tally.add\","
                    + "\"target\":\"demo.Tally#30\",\"value\":\"5\",\"call\":1,\"line\":13", "\"value\":\"12\"");
        }
    }

    /**
     * An exception made outside the traced methods (by the JDK under a traced call) is listed
     * with the call it reached and with its maker, whose line it has: not as the call's own line.
     */
    @Test
    void exceptionMadeElsewhere() throws Exception {
        Path db = trace("elsewhere", List.of("tests/page/demo-trace.sql"),
                "UPDATE exceptions SET method = NULL, where_text = 'java.lang.Integer.parseInt', line = 668 WHERE seq = 15;",
                "UPDATE events SET method = NULL WHERE host = 1 AND thread = 1 AND seq = 15;");
        try (Server s = new Server(db.toString(), "--port", "0")) {
            has(ok(s, "call?host=1&thread=1&seq=13"), "\"exceptions\":[{\"seq\":15,\"object\":\"java.lang.NumberFormatException#13\","
                    + "\"class\":\"java.lang.NumberFormatException\",\"message\":\"not a digit: x\",\"line\":668,"
                    + "\"where\":\"java.lang.Integer.parseInt\"}]");
        }
    }

    /** Every answer keeps to its bounds however much the trace holds. */
    @Test
    void boundedAnswers() throws Exception {
        // One thread of 3000 rounds: 3000 calls of a at depth 2, 6000 of b and c at depth 3; and a
        // call tree of 5000 paths, each a child of path / 2.
        Path db = trace("big", List.of(),
                "SET VARIABLE host = 1;", "SET VARIABLE threads = 1;", "SET VARIABLE per_thread = 30002;",
                "SET VARIABLE call_paths = false;", Files.readString(SOURCES.resolve("bench/page/synthetic.sql")),
                "INSERT INTO call_paths SELECT 1, p, p // 2, CASE WHEN p = 1 THEN 'worker-*' END, 2, 1, 10000000 - p, 0, 0 "
                        + "FROM range(1, 5001) r(p);",
                // More methods that hold "put" than a search lists, the one named so last by class.
                "INSERT INTO methods SELECT 1000 + i, 'bench.Io', 'getInput' || i, '()V', false, 1 FROM range(60) r(i);",
                "INSERT INTO methods VALUES (2000, 'bench.Output', '<declined>', 'no method with code', true, NULL),"
                        + " (2001, 'bench.Zone', 'put', '(I)V', false, 3), (2002, 'bench.Zone', 'putAll', '()V', false, 4);");
        try (Server s = new Server(db.toString())) {
            // Search lists the methods the text names first, then those whose name begins with it.
            String found = ok(s, "search?q=put");
            has(found, "\"more\":true,\"methods\":[{\"id\":2001,\"name\":\"bench.Zone.put\",\"descriptor\":\"(I)V\"},"
                    + "{\"id\":2002,\"name\":\"bench.Zone.putAll\"");
            Harness.check(!found.contains("<declined>") && !ok(s, "search?q=output").contains("<declined>"),
                    "a decline record is no method: " + found);

            // The whole run: run and every a() exact (3001 calls), b and c in buckets, one per pixel at most.
            String whole = ok(s, "timeline?host=1&thread=1&width=50");
            has(whole, "\"exactDepth\":2,\"inWindow\":9001");
            assertEquals(3001, count(whole, "\"return\"]"));
            Matcher b = Pattern.compile("\\[(\\d+),(\\d+),3,3,(\\d+),[34]\\]").matcher(whole.substring(whole.indexOf("\"buckets\"")));
            int buckets = 0;
            long bucketed = 0;
            while (b.find()) {
                buckets++;
                bucketed += Long.parseLong(b.group(3));
            }
            assertEquals(50, buckets, "one bucket per pixel");
            assertEquals(6000, bucketed, "every call below the exact depth is in a bucket");
            // Zoomed in, all is exact again.
            String zoomed = ok(s, "timeline?host=1&thread=1&from=100000&to=200000&width=50");
            has(zoomed, "\"exactDepth\":3", "\"buckets\":[]");

            // The flame graph: 3000 nodes (the root of all threads, the group's, and the 2998
            // heaviest paths), every one with its parent.
            String flame = ok(s, "flame?host=1");
            has(flame, "\"shown\":3000");
            Matcher n = Pattern.compile("\\[(-?\\d+),(null|-?\\d+),").matcher(flame);
            List<String> ids = new ArrayList<>(), parents = new ArrayList<>();
            while (n.find()) {
                ids.add(n.group(1));
                parents.add(n.group(2));
            }
            assertEquals(3000, ids.size());
            for (String p : parents) assertTrue(p.equals("null") || ids.contains(p), "parent " + p + " is shown");
            assertTrue(ids.contains("2998") && !ids.contains("2999"), "the heaviest paths, not others");

            // Lists a hundred at a time, with their total.
            String calls = ok(s, "calls?host=1&method=2");
            has(calls, "\"total\":3000,\"offset\":0");
            assertEquals(100, count(calls, "\"label\""));
            assertEquals(50, count(ok(s, "calls?host=1&method=2&offset=2950"), "\"label\""));
            assertEquals(100, count(ok(s, "history?host=1&field=1"), "\"target\""));
            // A call with 3000 callees lists 200 of them, and tells how many there were.
            String run = ok(s, "call?host=1&thread=1&seq=0");
            has(run, "\"calleesTotal\":3000");
            assertEquals(200, count(run.substring(run.indexOf("\"callees\"")), "\"label\""));
        }
    }

    /** A bad request is a 400, an unknown host, thread, call or field a 404, each with a one-line error. */
    @Test
    void badRequests() throws Exception {
        try (Server s = new Server(demo().toString())) {
            String[][] cases = {
                {"timeline?host=1&thread=1&from=10&to=5", "400", "parameter 'to' must be after 'from'"},
                {"timeline?host=1&thread=1&width=0", "400", "parameter 'width' must be from 1 to 4096, not 0"},
                {"timeline?host=1&thread=1&from=-1", "400", "parameter 'from' must be from 0 to 2305843009213693951, not -1"},
                {"timeline?host=1", "400", "parameter 'thread' is missing"},
                {"call?host=1&thread=1&seq=12x", "400", "parameter 'seq' must be a whole number, not '12x'"},
                {"call?host=1&thread=1&seq=99999999999999999999", "400",
                    "parameter 'seq' must be a whole number, not '99999999999999999999'"},
                {"call?host=x&thread=1&seq=0", "400", "parameter 'host' must be a whole number, not 'x'"},
                {"search?q=", "400", "parameter 'q' is empty"},
                {"search?q=" + "a".repeat(201), "400", "parameter 'q' is longer than 200 characters"},
                {"search?q=a&q=b", "400", "parameter 'q' given twice"},
                {"calls?host=1&method=2&offset=1000001", "400", "parameter 'offset' must be from 0 to 1000000, not 1000001"},
                {"call?host=9&thread=1&seq=0", "404", "no host 9 in this trace"},
                {"flame?host=9", "404", "no host 9 in this trace"},
                {"call?host=1&thread=7&seq=0", "404", "no thread 7 on host 1"},
                {"call?host=1&thread=1&seq=99", "404", "no event 99 on thread 1 of host 1"},
                {"call?host=1&thread=1&seq=1", "404", "event 1 on thread 1 is not the entry of a call"},
                {"calls?host=1&method=99", "404", "no method 99 in this trace"},
                {"history?host=1&field=99", "404", "no field 99 in this trace"},
                {"sql?q=select", "404", "no such question: /api/sql"},
            };
            for (String[] c : cases) {
                HttpResponse<String> r = get(s.url + "api/" + c[0]);
                assertEquals(Integer.parseInt(c[1]), r.statusCode(), c[0] + ": " + r.body());
                assertEquals("{\"error\":\"" + c[2] + "\"}", r.body(), c[0]);
            }
            // Text is bound, never part of the SQL: quotes and wildcards match themselves.
            has(ok(s, "search?q=" + java.net.URLEncoder.encode("x' OR '1'='1", StandardCharsets.UTF_8)), "\"methods\":[],\"fields\":[]");
            has(ok(s, "search?q=%25"), "\"methods\":[],\"fields\":[]");
            has(ok(s, "search?q=_"), "\"methods\":[],\"fields\":[]");

            assertEquals(404, get(s.url + "secret.txt").statusCode());
            // Only requests addressed to the loopback: a name of another site pointed here gets nothing.
            String foreign = raw(s, "/api/runs", "example.com:" + URI.create(s.url).getPort());
            Harness.check(foreign.startsWith("HTTP/1.1 403 "), foreign);
            Harness.contains(foreign, "{\"error\":\"this server answers only requests addressed to this machine's loopback\"}", "403");
            // A request line that is no URI is refused by the HTTP server itself, before the API.
            String badlyEncoded = raw(s, "/api/search?q=%zz", "127.0.0.1");
            Harness.check(badlyEncoded.startsWith("HTTP/1.1 400 "), badlyEncoded);
            assertEquals(200, get(s.url.replace("127.0.0.1", "localhost") + "api/runs").statusCode());
            HttpResponse<String> post = HTTP.send(HttpRequest.newBuilder(URI.create(s.url + "api/runs"))
                    .POST(HttpRequest.BodyPublishers.ofString("x")).build(), HttpResponse.BodyHandlers.ofString());
            assertEquals(405, post.statusCode());
            assertEquals("{\"error\":\"only GET is served\"}", post.body());
        }
    }

    /** The command's own errors: one line, status 2 for a usage error. */
    @Test
    void commandLine() throws Exception {
        Path db = demo();
        String[][] cases = {
            {"2", "zev: no trace given; usage: zev serve TRACE [--port N] [--host ADDR]"},
            {"2", "zev: --port takes a number from 0 (any free port) to 65535, not '65536'", db.toString(), "--port", "65536"},
            {"2", "zev: --port needs a value; usage: zev serve TRACE [--port N] [--host ADDR]", db.toString(), "--port"},
            {"2", "zev: unknown option '--hots'; usage: zev serve TRACE [--port N] [--host ADDR]", db.toString(), "--hots", "x"},
            {"1", "zev: no such trace: " + dir.resolve("none.duckdb"), dir.resolve("none.duckdb").toString()},
            {"1", "zev: no trace database (*.duckdb) in " + dir.resolve("empty"), dir.resolve("empty").toString()},
        };
        Files.createDirectory(dir.resolve("empty"));
        for (String[] c : cases) {
            List<String> cmd = new ArrayList<>(List.of(Harness.CollectorProcess.javaBin(), "-cp",
                    System.getProperty("zev.collector.jar"), "zev.query.Main", "serve"));
            cmd.addAll(List.of(c).subList(2, c.length));
            Process p = new ProcessBuilder(cmd).start();
            String err = new String(p.getErrorStream().readAllBytes(), StandardCharsets.UTF_8);
            Harness.check(p.waitFor(60, TimeUnit.SECONDS), "ended");
            assertEquals(c[1] + "\n", err, String.join(" ", cmd));
            assertEquals(Integer.parseInt(c[0]), p.exitValue(), err);
        }
        // Bound to every address: the URL is the loopback's, which this machine reaches; the next
        // line says where it listens, and each address it names answers, as does IPv6's loopback.
        try (Server s = new Server(db.toString(), "--host", "0.0.0.0")) {
            int port = URI.create(s.url).getPort();
            assertEquals("serving " + db + " at http://127.0.0.1:" + port + "/\n", s.said);
            String listening = s.nextLine();
            assertTrue(listening.startsWith("listening on every address of this machine (IPv4 and IPv6)"), listening);
            List<String> urls = new ArrayList<>(List.of(s.url, "http://[::1]:" + port + "/"));
            Matcher m = Pattern.compile("http://\\S+/").matcher(listening);
            while (m.find()) urls.add(m.group());
            for (String u : urls) assertEquals(200, get(u).statusCode(), u);
        }
        // One IPv6 address: in brackets, in its short form; a port in use names it in that form too.
        try (Server s = new Server(db.toString(), "--host", "::1")) {
            assertTrue(s.said.matches("serving .* at http://\\[::1\\]:[0-9]+/\n"), s.said);
            assertEquals(200, get(s.url).statusCode(), s.url);
            int port = URI.create(s.url).getPort();
            Process p = new ProcessBuilder(Harness.CollectorProcess.javaBin(), "-cp", System.getProperty("zev.collector.jar"),
                    "zev.query.Main", "serve", db.toString(), "--host", "::1", "--port", String.valueOf(port)).start();
            String err = new String(p.getErrorStream().readAllBytes(), StandardCharsets.UTF_8);
            Harness.check(p.waitFor(60, TimeUnit.SECONDS), "ended");
            assertEquals(1, p.exitValue(), err);
            Harness.check(err.startsWith("zev: cannot listen on ::1 port " + port + ": ") && err.indexOf('\n') == err.length() - 1,
                    err);
        }
        // A directory serves its newest trace; a port in use is one line too.
        try (Server s = new Server(dir.toString(), "--host", "localhost")) {
            Harness.check(s.said.startsWith("serving " + db + " at http://127.0.0.1:"), s.said);
            int port = URI.create(s.url).getPort();
            Process p = new ProcessBuilder(Harness.CollectorProcess.javaBin(), "-cp", System.getProperty("zev.collector.jar"),
                    "zev.query.Main", "serve", db.toString(), "--port", String.valueOf(port)).start();
            String err = new String(p.getErrorStream().readAllBytes(), StandardCharsets.UTF_8);
            Harness.check(p.waitFor(60, TimeUnit.SECONDS), "ended");
            assertEquals(1, p.exitValue(), err);
            Harness.check(err.startsWith("zev: cannot listen on 127.0.0.1 port " + port + ": ")
                    && err.indexOf('\n') == err.length() - 1, err);
        }
    }
}
