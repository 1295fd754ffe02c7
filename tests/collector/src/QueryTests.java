import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.Statement;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import zev.query.Table;
import zev.query.Values;

/**
 * zev calls, history, stack, object and sql, run through build/bin/zev against a trace database
 * built here by SQL, shaped like a trace of the demo: Fib.fib recursion, Parser.parse/digit with
 * digit('f') throwing, Tally.add on two threads writing one Tally's total, an int[3], and a
 * second host calling another overload of parse with a string full of quotes.
 */
final class QueryTests {
    @TempDir
    static Path dir;
    private static Path zev;
    private static String trace;

    /** Host 1: main (thread 1), worker-1 (2), worker-2 (3); host 2: main (1). 1 us per event on main. */
    static final String DEMO = """
            INSERT INTO runs VALUES
              (1, 'zev', '17', 'Debian', 'OpenJDK 64-Bit Server VM', 'demo.Main', 'state', NULL, NULL, 'exit', NULL, NULL, 7, 6, 70),
              (2, 'zev', '17', 'Debian', 'OpenJDK 64-Bit Server VM', 'demo.Main', 'state', NULL, NULL, 'exit', NULL, NULL, 7, 6, 6);
            INSERT INTO threads VALUES (1, 1, 'main', 42), (1, 2, 'worker-1', 14), (1, 3, 'worker-2', 14), (2, 1, 'main', 6);
            INSERT INTO methods VALUES
              (1, 'demo.Main', 'main', '([Ljava/lang/String;)V', true, 12),
              (2, 'demo.Fib', 'fib', '(I)J', true, 7),
              (3, 'demo.Parser', 'parse', '(Ljava/lang/String;)I', true, 7),
              (4, 'demo.Parser', 'digit', '(C)I', true, 13),
              (5, 'demo.Tally', 'add', '(I)V', false, 7),
              (6, 'demo.Worker', 'run', '()V', false, 15),
              (7, 'demo.Tally', '<init>', '()V', false, 3),
              (8, 'demo.Counter', 'add', '(I)V', false, 5),
              (9, 'demo.Parser', 'parse', '(Ljava/lang/String;I)I', true, 11),
              (10, 'demo.Parser$Token', 'kind', '()C', false, 20);
            INSERT INTO fields VALUES (1, 'demo.Tally', 'total', 'J', false), (2, 'demo.Tally', 'count', 'I', false);
            INSERT INTO sites VALUES
              (10, 'new', 1, 20, 18, NULL, 'demo.Tally'),
              (12, 'field', 5, 6, 7, 1, NULL),
              (13, 'new', 4, 9, 13, NULL, 'java.lang.IllegalArgumentException'),
              (14, 'new', 1, 60, 30, NULL, '[I'),
              (15, 'array', 1, 64, 31, NULL, NULL);
            INSERT INTO objects VALUES
              (1, 100, '[Ljava.lang.String;', 0, ''), (1, 200, 'demo.Tally', -1, ''),
              (1, 300, 'demo.Worker', -1, ''), (1, 301, 'demo.Worker', -1, ''),
              (1, 400, 'java.lang.String', 2, '42'), (1, 401, 'java.lang.String', 9, 'forty-two'),
              (1, 500, 'java.lang.IllegalArgumentException', -1, ''), (1, 600, '[I', 3, ''),
              (2, 100, '[Ljava.lang.String;', 0, ''), (2, 700, 'java.lang.String', 13, '7" OR 1=1; --');
            INSERT INTO exceptions VALUES (1, 1, 34, 'java.lang.IllegalArgumentException', 'not a digit: f', 4, NULL, 9, 13);
            -- main on host 1: fib(3), a Tally, parse("42"), parse("forty-two") throwing in digit('f'), an int[3].
            -- Times: 1 us per event, and fib(3) takes 2 ms before it returns.
            INSERT INTO events SELECT host, thread, seq, 1000000 + seq * 1000 + CASE WHEN seq >= 16 THEN 2000000 ELSE 0 END,
              kind, method, site, field, object, slot, vkind, vlong, vdouble, depth, frame FROM (VALUES
              (1, 1, 0, 1, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1, NULL),
              (1, 1, 1, 5, 1, NULL, NULL, NULL, 0, 'L', 100, NULL, 1, 0),
              (1, 1, 2, 1, 2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 2, 0),
              (1, 1, 3, 5, 2, NULL, NULL, NULL, 0, 'I', 3, NULL, 2, 2),
              (1, 1, 4, 1, 2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 3, 2),
              (1, 1, 5, 5, 2, NULL, NULL, NULL, 0, 'I', 2, NULL, 3, 4),
              (1, 1, 6, 1, 2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 4, 4),
              (1, 1, 7, 5, 2, NULL, NULL, NULL, 0, 'I', 1, NULL, 4, 6),
              (1, 1, 8, 2, 2, NULL, NULL, NULL, NULL, 'J', 1, NULL, 4, 6),
              (1, 1, 9, 1, 2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 4, 4),
              (1, 1, 10, 5, 2, NULL, NULL, NULL, 0, 'I', 0, NULL, 4, 9),
              (1, 1, 11, 2, 2, NULL, NULL, NULL, NULL, 'J', 0, NULL, 4, 9),
              (1, 1, 12, 2, 2, NULL, NULL, NULL, NULL, 'J', 1, NULL, 3, 4),
              (1, 1, 13, 1, 2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 3, 2),
              (1, 1, 14, 5, 2, NULL, NULL, NULL, 0, 'I', 1, NULL, 3, 13),
              (1, 1, 15, 2, 2, NULL, NULL, NULL, NULL, 'J', 1, NULL, 3, 13),
              (1, 1, 16, 2, 2, NULL, NULL, NULL, NULL, 'J', 2, NULL, 2, 2),
              (1, 1, 17, 1, 7, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 2, 0),
              (1, 1, 18, 2, 7, NULL, NULL, NULL, NULL, 'L', 200, NULL, 2, 17),
              (1, 1, 19, 8, 1, 10, NULL, 200, NULL, NULL, NULL, NULL, 1, 0),
              (1, 1, 20, 1, 3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 2, 0),
              (1, 1, 21, 5, 3, NULL, NULL, NULL, 0, 'L', 400, NULL, 2, 20),
              (1, 1, 22, 1, 4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 3, 20),
              (1, 1, 23, 5, 4, NULL, NULL, NULL, 0, 'C', 52, NULL, 3, 22),
              (1, 1, 24, 2, 4, NULL, NULL, NULL, NULL, 'I', 4, NULL, 3, 22),
              (1, 1, 25, 1, 4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 3, 20),
              (1, 1, 26, 5, 4, NULL, NULL, NULL, 0, 'C', 50, NULL, 3, 25),
              (1, 1, 27, 2, 4, NULL, NULL, NULL, NULL, 'I', 2, NULL, 3, 25),
              (1, 1, 28, 2, 3, NULL, NULL, NULL, NULL, 'I', 42, NULL, 2, 20),
              (1, 1, 29, 1, 3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 2, 0),
              (1, 1, 30, 5, 3, NULL, NULL, NULL, 0, 'L', 401, NULL, 2, 29),
              (1, 1, 31, 1, 4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 3, 29),
              (1, 1, 32, 5, 4, NULL, NULL, NULL, 0, 'C', 102, NULL, 3, 31),
              (1, 1, 33, 8, 4, 13, NULL, 500, NULL, NULL, NULL, NULL, 3, 31),
              (1, 1, 34, 4, 4, NULL, NULL, 500, NULL, NULL, NULL, NULL, 3, 31),
              (1, 1, 35, 3, 4, NULL, NULL, 500, NULL, NULL, NULL, NULL, 3, 31),
              (1, 1, 36, 3, 3, NULL, NULL, 500, NULL, NULL, NULL, NULL, 2, 29),
              (1, 1, 37, 8, 1, 14, NULL, 600, NULL, NULL, NULL, NULL, 1, 0),
              (1, 1, 38, 7, 1, 15, NULL, 600, 0, 'I', 7, NULL, 1, 0),
              (1, 1, 39, 7, 1, 15, NULL, 600, 2, 'I', 9, NULL, 1, 0),
              (1, 1, 40, 7, 1, 15, NULL, 600, 0, 'I', 8, NULL, 1, 0),
              (1, 1, 41, 2, 1, NULL, NULL, NULL, NULL, 'V', NULL, NULL, 1, 0)
            ) AS e(host, thread, seq, kind, method, site, field, object, slot, vkind, vlong, vdouble, depth, frame);
            -- worker-1 and worker-2 each add 0, 1, 2 to the one Tally (#200), turn about: the writes of
            -- total in time order set it to 0, 0, 1, 2, 4, 6.
            INSERT INTO events SELECT 1, w.thread, s.seq,
              5000000 + (w.thread - 2) * 100000 + CASE WHEN s.seq = 0 THEN 0 WHEN s.seq = 13 THEN 1000000 ELSE ((s.seq - 1) // 4) * 200000 + (s.seq - 1) % 4 * 1000 + 10000 END,
              CASE WHEN s.seq = 0 THEN 1 WHEN s.seq = 13 THEN 2 ELSE [1, 5, 6, 2][(s.seq - 1) % 4 + 1] END,
              CASE WHEN s.seq IN (0, 13) THEN 6 ELSE 5 END,
              CASE WHEN s.seq NOT IN (0, 13) AND (s.seq - 1) % 4 = 2 THEN 12 END,
              CASE WHEN s.seq NOT IN (0, 13) AND (s.seq - 1) % 4 = 2 THEN 1 END,
              CASE WHEN s.seq = 0 THEN 298 + w.thread WHEN s.seq <> 13 AND (s.seq - 1) % 4 IN (0, 2) THEN 200 END,
              CASE WHEN s.seq NOT IN (0, 13) AND (s.seq - 1) % 4 = 1 THEN 0 END,
              CASE WHEN s.seq = 13 THEN 'V' WHEN (s.seq - 1) % 4 = 1 THEN 'I' WHEN (s.seq - 1) % 4 = 2 THEN 'J' WHEN (s.seq - 1) % 4 = 3 THEN 'V' END,
              CASE WHEN s.seq NOT IN (0, 13) AND (s.seq - 1) % 4 = 1 THEN (s.seq - 1) // 4
                   WHEN s.seq NOT IN (0, 13) AND (s.seq - 1) % 4 = 2 THEN [[0, 1, 4], [0, 2, 6]][w.thread - 1][(s.seq - 1) // 4 + 1] END,
              NULL,
              CASE WHEN s.seq IN (0, 13) THEN 1 ELSE 2 END,
              CASE WHEN s.seq = 0 THEN NULL WHEN s.seq = 13 OR (s.seq - 1) % 4 = 0 THEN 0 ELSE s.seq - (s.seq - 1) % 4 END
            FROM (VALUES (2), (3)) AS w(thread), range(14) AS s(seq);
            -- host 2: main calls the other overload, parse(String, int), with a string full of quotes.
            INSERT INTO events VALUES
              (2, 1, 0, 7000000, 1, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1, NULL),
              (2, 1, 1, 7001000, 1, 9, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 2, 0),
              (2, 1, 2, 7002000, 5, 9, NULL, NULL, NULL, 0, 'L', 700, NULL, 2, 1),
              (2, 1, 3, 7003000, 5, 9, NULL, NULL, NULL, 1, 'I', 10, NULL, 2, 1),
              (2, 1, 4, 7004000, 2, 9, NULL, NULL, NULL, NULL, 'I', 7, NULL, 2, 1),
              (2, 1, 5, 7005000, 2, 1, NULL, NULL, NULL, NULL, 'V', NULL, NULL, 1, 0);
            """;

    @BeforeAll
    static void demoTrace() throws Exception {
        Path jar = Path.of(System.getProperty("zev.collector.jar"));
        zev = jar.getParent().resolve("bin/zev");
        Harness.check(Files.isExecutable(zev), "the launcher is built: " + zev);
        Path db = dir.resolve("demo.duckdb");
        // The tables as the collector creates them (written by the build from its jar), then the rows.
        String schema = Files.readString(jar.resolveSibling("trace-schema.sql"));
        try (Connection c = DriverManager.getConnection("jdbc:duckdb:" + db); Statement st = c.createStatement()) {
            for (String s : (schema + DEMO).split(";\n")) {
                if (!s.isBlank()) st.execute(s);
            }
        }
        trace = db.toString();
    }

    /** A copy of the demo trace changed by the statements. */
    static String variant(String name, String... statements) throws Exception {
        Path db = dir.resolve(name + ".duckdb");
        if (Files.exists(db)) return db.toString();
        Files.copy(Path.of(trace), db);
        try (Connection c = DriverManager.getConnection("jdbc:duckdb:" + db); Statement st = c.createStatement()) {
            for (String s : statements) st.execute(s);
        }
        return db.toString();
    }

    record Run(int status, String out, String err) {
        List<String> lines() {
            return out.isEmpty() ? List.of() : Arrays.asList(out.split("\n"));
        }

        /** The first column of each table row (the event reference, mostly). */
        List<String> firstColumn() {
            List<String> l = new ArrayList<>();
            for (String line : lines().subList(1, lines().size())) if (!line.startsWith("... ")) l.add(line.split(" ")[0]);
            return l;
        }
    }

    static Run zev(String... args) throws Exception {
        List<String> cmd = new ArrayList<>(List.of(zev.toString()));
        cmd.addAll(List.of(args));
        Process p = new ProcessBuilder(cmd).start();
        p.getOutputStream().close();
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        Thread drain = new Thread(() -> copy(p.getErrorStream(), err));
        drain.start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        Harness.check(p.waitFor(60, TimeUnit.SECONDS), "zev " + String.join(" ", args) + " ends");
        drain.join();
        return new Run(p.exitValue(), out, err.toString(StandardCharsets.UTF_8));
    }

    private static void copy(InputStream in, ByteArrayOutputStream out) {
        try {
            in.transferTo(out);
        } catch (java.io.IOException e) {
            throw new java.io.UncheckedIOException(e);
        }
    }

    static Run ok(String... args) throws Exception {
        Run r = zev(args);
        assertEquals("", r.err, "zev " + String.join(" ", args) + " says nothing on stderr");
        assertEquals(0, r.status, "zev " + String.join(" ", args));
        return r;
    }

    @Test
    void calls() throws Exception {
        assertEquals("""
                EVENT   THREAD  START ms  DURATION  RECEIVER  ARGUMENTS  RESULT                                                    CALLER        CALLER EVENT
                1:1:22  main    2.022     2.0 us              '4'        4                                                         Parser.parse  1:1:20
                1:1:25  main    2.025     2.0 us              '2'        2                                                         Parser.parse  1:1:20
                1:1:31  main    2.031     4.0 us              'f'        threw java.lang.IllegalArgumentException: not a digit: f  Parser.parse  1:1:29
                """, ok("calls", trace, "Parser.digit").out);

        // Recursion: each call's caller is the enclosing call, the outermost one's is main.
        assertEquals("""
                EVENT   THREAD  START ms  DURATION  RECEIVER  ARGUMENTS  RESULT  CALLER     CALLER EVENT
                1:1:2   main    0.002     2.01 ms             3          2       Main.main  1:1:0
                1:1:4   main    0.004     8.0 us              2          1       Fib.fib    1:1:2
                1:1:6   main    0.006     2.0 us              1          1       Fib.fib    1:1:4
                1:1:9   main    0.009     2.0 us              0          0       Fib.fib    1:1:4
                1:1:13  main    0.013     2.0 us              1          1       Fib.fib    1:1:2
                """, ok("calls", trace, "demo.Fib.fib").out);

        // Overloads: all of them, or the one a descriptor names; a host's times count from its own first event.
        Run both = ok("calls", trace, "parse");
        assertEquals(List.of("1:1:20", "1:1:29", "2:1:1"), both.firstColumn());
        assertTrue(both.lines().get(3).matches("2:1:1 +main +0\\.001 .*parse\\(Ljava/lang/String;I\\)I +\"7\\\\\" OR 1=1; --\", 10 +7 +Main\\.main +2:1:0"),
                both.lines().get(3));
        assertEquals(List.of("1:1:20", "1:1:29"), ok("calls", trace, "Parser.parse(Ljava/lang/String;)I").firstColumn());
        assertEquals(List.of("2:1:1"), ok("calls", trace, "parse(Ljava/lang/String;I)").firstColumn());
        assertEquals(List.of("2:1:1"), ok("calls", trace, "parse", "--host", "2").firstColumn());
        // A nested class as the source names it, as well as by its binary name.
        for (String nested : List.of("Parser$Token.kind", "Parser.Token.kind", "demo.Parser.Token.kind", "Token.kind")) {
            assertEquals("EVENT  THREAD  START ms  DURATION  RECEIVER  ARGUMENTS  RESULT  CALLER  CALLER EVENT\n",
                    ok("calls", trace, nested).out, nested);
        }

        // Threads, receivers, the limit.
        Run w2 = ok("calls", trace, "Tally.add", "--thread", "worker-2");
        assertEquals(List.of("1:3:1", "1:3:5", "1:3:9"), w2.firstColumn());
        assertTrue(w2.lines().get(1).matches("1:3:1 +worker-2 +4\\.110 +3\\.0 us +demo\\.Tally#200 +0 +Worker\\.run +1:3:0"), w2.lines().get(1));
        // The summary's name for threads named alike stands for all of them; a name must end in a number to be one.
        assertEquals(List.of("1:2:1", "1:3:1", "1:2:5", "1:3:5", "1:2:9", "1:3:9"),
                ok("calls", trace, "Tally.add", "--thread", "worker-*").firstColumn());
        Run limited = ok("calls", trace, "Tally.add", "--limit", "2");
        assertEquals(List.of("1:2:1", "1:3:1"), limited.firstColumn());
        assertEquals("... 4 more", limited.lines().get(3));

        // JSON: the full values, with the counts a tool needs.
        Run json = zev("calls", trace, "Parser.digit", "--json", "--limit", "2");
        assertEquals(0, json.status);
        assertEquals("""
                [
                  {"event": "1:1:22", "thread": "main", "start_ms": 2.022, "duration_ns": 2000, "receiver": null, "arguments": ["4"], "result": 4, "caller": "demo.Parser.parse", "caller_event": "1:1:20"},
                  {"event": "1:1:25", "thread": "main", "start_ms": 2.025, "duration_ns": 2000, "receiver": null, "arguments": ["2"], "result": 2, "caller": "demo.Parser.parse", "caller_event": "1:1:20"}
                ]
                """, json.out);
        assertEquals("zev: 1 more (raise --limit, or --limit 0 for all)\n", json.err);
        // A receiver is an object with its id and class; a throw says what it threw.
        assertTrue(ok("calls", trace, "Tally.add", "--json", "--limit", "0").out.contains("\"receiver\": {\"id\": 200, \"class\": \"demo.Tally\"}"));
        assertTrue(ok("calls", trace, "Parser.digit", "--where", "thrown != null", "--json").out.contains(
                "\"result\": {\"threw\": \"java.lang.IllegalArgumentException\", \"message\": \"not a digit: f\", \"id\": 500}"));
    }

    /** A host that lost events: the tables that pair enters with exits say so, once per host, on stderr. */
    @Test
    void lostEventsAreSaid() throws Exception {
        String lossy = variant("lossy", "INSERT INTO lost VALUES (1, 'the collector fell behind', 8),"
                + " (1, 'out of memory in the runtime', 2), (1, 'the collector fell behind', 3), (2, 'stack overflow in the runtime', 0)");
        String said = "zev: host 1 lost 13 events (the collector fell behind: 11; out of memory in the runtime: 2):"
                + " a call near a loss may show another call's exit, none, or the wrong caller\n";
        Run calls = zev("calls", lossy, "Parser.digit");
        assertEquals(0, calls.status);
        assertEquals(ok("calls", trace, "Parser.digit").out, calls.out);
        assertEquals(said, calls.err);
        assertEquals(said, zev("stack", lossy, "1:1:34").err);
        // Only the hosts of the calls shown, and none whose count is nothing.
        ok("calls", lossy, "parse", "--host", "2");
        ok("stack", lossy, "2:1:4");
        assertEquals(said, zev("calls", lossy, "parse").err);
    }

    /** --json gives each recorded value as JSON types it: numbers, booleans, null, strings, objects by id and class. */
    @Test
    void jsonValues() throws Exception {
        String cut = "x".repeat(256);
        Object[][] cases = {
            {"I", 42L, null, null, null, null, "42"},
            {"J", -5L, null, null, null, null, "-5"},
            {"i", 7L, null, null, null, null, "7"},
            {"Z", 1L, null, null, null, null, "true"},
            {"z", 0L, null, null, null, null, "false"},
            {"C", 120L, null, null, null, null, "\"x\""},
            {"F", null, 1.5, null, null, null, "1.5"},
            {"D", null, Double.NaN, null, null, null, "\"NaN\""},
            {"N", null, null, null, null, null, "null"},
            {"V", null, null, null, null, null, "null"},
            {"L", 401L, null, "java.lang.String", 9, "forty-two", "\"forty-two\""},
            {"L", 402L, null, "java.lang.String", 300, cut, "{\"id\": 402, \"class\": \"java.lang.String\", \"length\": 300, \"text\": \"" + cut + "\"}"},
            {"L", 600L, null, "[I", 3, "", "{\"id\": 600, \"class\": \"[I\", \"length\": 3}"},
            {"L", 7L, null, "demo.Color", -1, "RED", "{\"id\": 7, \"class\": \"demo.Color\", \"text\": \"RED\"}"},
            {"L", 9L, null, null, null, null, "{\"id\": 9}"},
        };
        for (Object[] c : cases) {
            Table t = new Table("V", "v");
            t.row().add("", Values.json((String) c[0], (Long) c[1], (Double) c[2], (String) c[3], (Integer) c[4], (String) c[5]));
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            t.print(new java.io.PrintStream(out, true, StandardCharsets.UTF_8), true, 0);
            assertEquals("[\n  {\"v\": " + c[6] + "}\n]\n", out.toString(StandardCharsets.UTF_8), c[0] + " " + c[1]);
        }
    }

    @Test
    void callsWhere() throws Exception {
        String[][] cases = {
            {"Parser.parse", "arg0 == \"forty-two\"", "1:1:29"},
            {"Parser.parse", "arg0 != \"forty-two\"", "1:1:20 2:1:1"},
            {"Parser.digit", "result > 3", "1:1:22"},
            {"Parser.digit", "3 < result", "1:1:22"},
            {"Parser.digit", "thrown != null", "1:1:31"},
            {"Parser.digit", "thrown == null", "1:1:22 1:1:25"},
            {"Parser.digit", "thrown == \"IllegalArgumentException\"", "1:1:31"},
            {"Parser.digit", "thrown == \"Exception\"", ""},
            {"Parser.digit", "arg0 == 'f' || arg0 == '4'", "1:1:22 1:1:31"},
            {"Parser.digit", "arg0 >= '0' and arg0 <= '9'", "1:1:22 1:1:25"},
            {"Fib.fib", "duration > 1ms", "1:1:2"},
            {"Fib.fib", "duration < 2500ns && !(arg0 >= 1)", "1:1:9"},
            {"Fib.fib", "result == 1 && not (arg0 == 2)", "1:1:6 1:1:13"},
            {"Fib.fib", "result == 1.0", "1:1:4 1:1:6 1:1:13"},
            {"Fib.fib", "result == null", ""},
            {"Tally.add", "thread == \"worker-1\" && arg0 > 0", "1:2:5 1:2:9"},
            {"Tally.add", "this == #200 && arg0 == 2", "1:2:9 1:3:9"},
            {"Tally.add", "this == null", ""},
            {"parse", "arg1 == 10", "2:1:1"},
            // Quotes and semicolons are data: they find the string that holds them, and nothing else.
            {"parse", "arg0 == \"7\\\" OR 1=1; --\"", "2:1:1"},
            {"parse", "arg0 == \"7\"", ""},
            {"parse", "arg0 == \"x' OR '1'='1\"", ""},
            {"parse", "arg0 == \"'); DROP TABLE events; --\" || thread == \"main'; --\"", ""},
        };
        for (String[] c : cases) {
            Run r = ok("calls", trace, c[0], "--where", c[1]);
            assertEquals(c[2], String.join(" ", r.firstColumn()), c[0] + " --where " + c[1]);
        }
        assertEquals(List.of("1:1:22", "1:1:25", "1:1:31"), ok("calls", trace, "Parser.digit").firstColumn(), "the trace is whole");
        // Where the trace does not say which methods are static, a receiver seen makes one an instance method.
        String unflagged = variant("unflagged", "UPDATE methods SET static = NULL");
        List<String> onTally = ok("calls", trace, "Tally.add", "--where", "this == #200").firstColumn();
        assertTrue(!onTally.isEmpty(), "calls on Tally#200");
        assertEquals(onTally, ok("calls", unflagged, "Tally.add", "--where", "this == #200").firstColumn());
        // What every level records still answers on a trace recorded at calls.
        String callsOnly = variant("calls-only", "UPDATE runs SET record = 'calls'");
        assertEquals(List.of("1:1:22", "1:1:25"), ok("calls", callsOnly, "Parser.digit", "--where",
                "thrown == null && duration >= 0ns && thread == \"main\"").firstColumn());
    }

    @Test
    void errorsAreOneLine() throws Exception {
        Path notDb = dir.resolve("not.duckdb");
        Files.writeString(notDb, "not a database\n");
        Path empty = Files.createDirectories(dir.resolve("empty"));
        // As the collector writes methods (static unknown), and a trace recorded at calls.
        String unflagged = variant("unflagged", "UPDATE methods SET static = NULL");
        String callsOnly = variant("calls-only", "UPDATE runs SET record = 'calls'");
        String[][] cases = {
            {"zev: no such trace: " + dir.resolve("missing.duckdb"), "calls", dir.resolve("missing.duckdb").toString(), "Parser.digit"},
            {"zev: cannot open the trace " + notDb + ": IO Error: .*", "calls", notDb.toString(), "Parser.digit"},
            {"zev: no trace database \\(\\*\\.duckdb\\) in " + empty, "stack", empty.toString(), "1"},
            {"zev: no method Parser.nothing in the trace", "calls", trace, "Parser.nothing"},
            {"zev: no method Parser.digit\\(I\\)I in the trace", "calls", trace, "Parser.digit(I)I"},
            {"zev: add is ambiguous: demo.Counter.add, demo.Tally.add", "calls", trace, "add"},
            {"zev: no field Tally.nothing in the trace \\(it knows the fields that traced methods write\\)", "history", trace, "Tally.nothing"},
            {"zev: no thread worker-9 in the trace", "calls", trace, "Tally.add", "--thread", "worker-9"},
            {"zev: no thread work\\* in the trace", "calls", trace, "Tally.add", "--thread", "work*"},
            {"zev: bad --where at 9: expected a value after >", "calls", trace, "Parser.digit", "--where", "result >"},
            {"zev: bad --where at 6: '=' compares nothing: write ==", "calls", trace, "Parser.digit", "--where", "arg0 = 3"},
            {"zev: bad --where at 12: duration needs a unit: 1ns, 1us, 1ms or 1s", "calls", trace, "Fib.fib", "--where", "duration > 1"},
            {"zev: bad --where at 9: unterminated string", "calls", trace, "Parser.parse", "--where", "arg0 == \"x; DROP TABLE events"},
            {"zev: bad --where at 1: unknown name 'x' .*", "calls", trace, "Parser.parse", "--where", "x == 1"},
            {"zev: bad --where at 10: unexpected ';'", "calls", trace, "Parser.parse", "--where", "arg1 == 1; DROP TABLE events"},
            {"zev: bad --where at 11: expected && or \\|\\| or the end, not 'OR'", "calls", trace, "Parser.parse", "--where", "arg1 == 1 OR 1"},
            // An argument no selected method has; an overload that has it keeps it valid (see callsWhere).
            {"zev: bad --where at 1: Parser.digit has no arg7: it takes 1 argument \\(arg0\\)", "calls", trace, "Parser.digit", "--where", "arg7 == 1"},
            {"zev: bad --where at 16: Parser.parse has no arg2: it takes at most 2 arguments \\(arg0..arg1\\)",
                "calls", trace, "parse", "--where", "arg1 == 10 || (arg2 == 1 && arg3 == 1)"},
            {"zev: bad --where at 1: Parser.parse has no arg1: it takes 1 argument \\(arg0\\)",
                "calls", trace, "Parser.parse(Ljava/lang/String;)I", "--where", "arg1 == 10"},
            {"zev: bad --where at 1: Worker.run has no arg0: it takes no arguments", "calls", trace, "Worker.run", "--where", "arg0 == 1"},
            // A receiver no call can have: a static method, a constructor's entry, a trace below values.
            {"zev: bad --where at 16: Parser.digit is static: it has no this", "calls", trace, "Parser.digit", "--where", "arg0 == 'x' || this == #200"},
            {"zev: bad --where at 1: Parser.parse has no this: it is static", "calls", trace, "parse", "--where", "this != null"},
            {"zev: bad --where at 1: Tally.<init> has no this at its entry: a constructor's object is its result",
                "calls", trace, "Tally.<init>", "--where", "this == #200"},
            {"zev: bad --where at 1: Parser.digit is static: it has no this", "calls", unflagged, "Parser.digit", "--where", "this == #200"},
            // Any recorded value, on a trace that records none: named at its first use.
            {"zev: bad --where at 1: this needs a trace recorded with --record values or state", "calls", callsOnly, "Tally.add", "--where", "this == #200"},
            {"zev: bad --where at 1: arg0 needs a trace recorded with --record values or state", "calls", callsOnly, "Parser.digit", "--where", "arg0 == '4'"},
            {"zev: bad --where at 19: result needs a trace recorded with --record values or state",
                "calls", callsOnly, "Parser.digit", "--where", "thrown == null || result != 3"},
            {"zev: bad --where at 1: thrown compared with an object or a class needs a trace recorded with --record values or state",
                "calls", callsOnly, "Parser.digit", "--where", "thrown == \"IllegalArgumentException\""},
            // A host the trace lacks, in the same words from every command that takes --host.
            {noHost9("calls"), "calls", trace, "Parser.digit", "--host", "9"},
            {noHost9("calls"), "calls", trace, "Tally.add", "--host", "9", "--thread", "main"},
            {noHost9("history"), "history", trace, "Tally.total", "--host", "9"},
            {noHost9("stack"), "stack", trace, "3", "--host", "9"},
            {noHost9("object"), "object", trace, "200", "--host", "9"},
            {noHost9("object"), "object", trace, "200", "--at", "3", "--host", "9"},
            {noHost9("summary"), "summary", trace, "--host", "9"},
            {noHost9("exceptions"), "exceptions", trace, "--host", "9"},
            {"zev: calls: --host takes a host id \\(a number\\), not 'one'", "calls", trace, "Parser.digit", "--host", "one"},
            {"zev: summary: --host takes a host id \\(a number\\), not 'one'", "summary", trace, "--host", "one"},
            {"zev: no event 1:1:999 in the trace", "stack", trace, "1:1:999"},
            {"zev: no event 999 in the trace", "stack", trace, "999"},
            {"zev: event 8 is on 3 threads, give --host/--thread or one of: 1:1:8 1:2:8 1:3:8", "stack", trace, "8"},
            {"zev: an event is HOST:THREAD:SEQ or a seq, not '1:x:3'", "stack", trace, "1:x:3"},
            {"zev: event 1:2:3 is not on thread main", "stack", trace, "1:2:3", "--thread", "main"},
            {"zev: no object 999 in the trace", "object", trace, "999"},
            {"zev: no object 201 in the trace", "history", trace, "Tally.total", "--object", "201"},
            {"zev: no object 201 in the trace on host 2", "history", trace, "Tally.total", "--object", "201", "--host", "2"},
            {"zev: object 100 is on hosts \\[1, 2\\]: give --host", "object", trace, "100"},
            {"zev: calls: unknown option '--were'", "calls", trace, "Parser.digit", "--were", "x"},
            {"zev: calls: --limit takes a number, not 'ten'", "calls", trace, "Parser.digit", "--limit", "ten"},
            {"zev: sql: .*read-only.*", "sql", trace, "DELETE FROM events"},
            {"zev: sql: Permission Error: .*", "sql", trace, "COPY events TO '" + dir.resolve("copy.csv") + "'"},
            {"zev: sql: Permission Error: .*", "sql", trace, "ATTACH '" + dir.resolve("other.duckdb") + "' AS other"},
            {"zev: sql: .*the configuration has been locked", "sql", trace, "SET enable_external_access = true"},
            {"zev: sql: .*", "sql", trace, "SELECT nothing FROM nowhere"},
        };
        for (String[] c : cases) {
            Run r = zev(Arrays.copyOfRange(c, 1, c.length));
            String what = String.join(" ", Arrays.copyOfRange(c, 1, c.length));
            assertTrue(r.status != 0, what + " fails");
            assertEquals("", r.out, what + " prints nothing on stdout");
            assertTrue(r.err.endsWith("\n") && r.err.indexOf('\n') == r.err.length() - 1,
                    what + " says one line (status " + r.status + "): " + r.err);
            assertTrue(r.err.trim().matches(c[0]), what + ": " + r.err);
        }
        assertTrue(Files.notExists(dir.resolve("copy.csv")) && Files.notExists(dir.resolve("other.duckdb")), "zev sql wrote no file");
    }

    private static String noHost9(String command) {
        return "zev: " + command + ": no host 9 in " + Pattern.quote(trace) + " \\(its hosts: 1, 2\\)";
    }

    @Test
    void history() throws Exception {
        // Two threads in turn: each write's old value is the other thread's last one.
        assertEquals("""
                EVENT   THREAD    TIME ms  OBJECT          OLD  NEW  METHOD     LINE
                1:2:3   worker-1  4.012    demo.Tally#200  ?    0    Tally.add  7
                1:3:3   worker-2  4.112    demo.Tally#200  0    0    Tally.add  7
                1:2:7   worker-1  4.212    demo.Tally#200  0    1    Tally.add  7
                1:3:7   worker-2  4.312    demo.Tally#200  1    2    Tally.add  7
                1:2:11  worker-1  4.412    demo.Tally#200  2    4    Tally.add  7
                1:3:11  worker-2  4.512    demo.Tally#200  4    6    Tally.add  7
                """, ok("history", trace, "demo.Tally.total").out);
        Run some = ok("history", trace, "Tally.total", "--object", "demo.Tally#200", "--limit", "2");
        assertEquals(List.of("1:2:3", "1:3:3"), some.firstColumn());
        assertEquals("... 4 more", some.lines().get(3));
        assertEquals(List.of(), ok("history", trace, "Tally.total", "--object", "300").firstColumn(), "a Worker: no total written");
        assertEquals("[\n  {\"event\": \"1:2:3\", \"thread\": \"worker-1\", \"time_ms\": 4.012, \"object\": {\"id\": 200, \"class\": \"demo.Tally\"},"
                + " \"old\": {\"unknown\": true}, \"new\": 0, \"method\": \"demo.Tally.add\", \"line\": 7}\n]\n",
                zev("history", trace, "Tally.total", "--json", "--limit", "1").out);
    }

    @Test
    void stack() throws Exception {
        assertEquals("""
                event 1:1:34 (exception) on thread main at 2.034 ms
                FRAME  METHOD        LINE  ARGUMENTS                CALL EVENT
                #0     Parser.digit  13    'f'                      1:1:31
                #1     Parser.parse        "forty-two"              1:1:29
                #2     Main.main           java.lang.String[0]#100  1:1:0
                """, ok("stack", trace, "1:1:34").out);
        // An exception made outside the traced methods: its maker is the top frame, with its line,
        // and the innermost traced call, which it reached, has none.
        String elsewhere = variant("elsewhere",
                "UPDATE exceptions SET method = NULL, where_text = 'java.lang.Integer.parseInt', line = 668 WHERE seq = 34",
                "UPDATE events SET method = NULL WHERE host = 1 AND thread = 1 AND seq = 34");
        assertEquals("""
                event 1:1:34 (exception) on thread main at 2.034 ms
                FRAME  METHOD                         LINE  ARGUMENTS                CALL EVENT
                #0     Integer.parseInt (not traced)  668
                #1     Parser.digit                         'f'                      1:1:31
                #2     Parser.parse                         "forty-two"              1:1:29
                #3     Main.main                            java.lang.String[0]#100  1:1:0
                """, ok("stack", elsewhere, "1:1:34").out);
        assertTrue(ok("stack", elsewhere, "1:1:34", "--json").out.startsWith("[\n  {\"frame\": 0, \"method\": \"java.lang.Integer.parseInt\","
                + " \"line\": 668, \"arguments\": [], \"call_event\": null},\n  {\"frame\": 1, \"method\": \"demo.Parser.digit(C)I\", \"line\": null,"));
        // Overloads, and a bridge and the method it calls, are told apart as in the summary, not
        // shown as one method calling itself; a name with one method among the frames stays short.
        String overloads = variant("overloads",
                "INSERT INTO methods VALUES (11, 'demo.Handler', 'read', '(Ljava/lang/Object;)V', false, 5),"
                + " (12, 'demo.Handler', 'read', '(Ljava/lang/String;)V', false, 6), (13, 'demo.Task', 'call', '()Ljava/lang/Object;', false, 3),"
                + " (14, 'demo.Task', 'call', '()Ljava/lang/Integer;', false, 3), (15, 'demo.Task', 'run', '()V', false, 9),"
                + " (16, 'demo.Task', 'run', '(I)V', false, 10)",
                "INSERT INTO threads VALUES (1, 4, 'pool-1', 5)",
                "INSERT INTO events (host, thread, seq, time, kind, method, depth, frame) VALUES"
                + " (1, 4, 0, 9000000, 1, 15, 1, NULL), (1, 4, 1, 9001000, 1, 11, 2, 0), (1, 4, 2, 9002000, 1, 12, 3, 1),"
                + " (1, 4, 3, 9003000, 1, 13, 4, 2), (1, 4, 4, 9004000, 1, 14, 5, 3)");
        Run told = ok("stack", overloads, "1:4:4");
        List<String> methods = new ArrayList<>();
        for (String l : told.lines().subList(2, told.lines().size())) methods.add(l.substring(7, l.lastIndexOf(" 1:4:")).strip());
        assertEquals(List.of("Task.call() returns Integer", "Task.call() returns Object",
                "Handler.read(String)", "Handler.read(Object)", "Task.run"), methods);

        // In a recursion the stack holds the open calls only: at fib(1) of fib(3), fib(2) (4) has returned.
        String[][] cases = {
            {"1:1:14", "1:1:13 1:1:2 1:1:0"},
            {"1:1:10", "1:1:9 1:1:4 1:1:2 1:1:0"},
            {"1:1:9", "1:1:9 1:1:4 1:1:2 1:1:0"},
            {"1:1:16", "1:1:2 1:1:0"},
            {"1:1:19", "1:1:0"},
            {"1:1:0", "1:1:0"},
        };
        for (String[] c : cases) {
            Run r = ok("stack", trace, c[0]);
            List<String> calls = new ArrayList<>();
            for (String line : r.lines().subList(2, r.lines().size())) calls.add(line.substring(line.lastIndexOf(' ') + 1));
            assertEquals(c[1], String.join(" ", calls), "stack at " + c[0]);
        }
        // A bare seq with the thread (or host) that makes it one event.
        assertEquals("""
                event 1:2:7 (field_write) on thread worker-1 at 4.212 ms
                FRAME  METHOD      LINE  ARGUMENTS  CALL EVENT
                #0     Tally.add   7     1          1:2:5
                #1     Worker.run                   1:2:0
                """, ok("stack", trace, "7", "--thread", "worker-1").out);
        assertEquals("""
                event 2:1:3 (arg) on thread main at 0.003 ms
                FRAME  METHOD        LINE  ARGUMENTS             CALL EVENT
                #0     Parser.parse        "7\\" OR 1=1; --", 10  2:1:1
                #1     Main.main                                 2:1:0
                """, ok("stack", trace, "3", "--host", "2").out);
    }

    @Test
    void object() throws Exception {
        assertEquals("""
                demo.Tally#200
                created: Main.main line 18, thread main, event 1:1:19
                state at the end of the trace:
                FIELD  VALUE  WRITTEN BY  LINE  EVENT
                total  6      Tally.add   7     1:3:11
                count  ?
                """, ok("object", trace, "200").out);
        // The state at an event: the latest write at or before it, whichever thread made it.
        String[][] at = {{"1:3:7", "2 1:3:7"}, {"1:2:9", "2 1:3:7"}, {"1:2:8", "1 1:2:7"}, {"1:2:7", "1 1:2:7"}, {"1:2:6", "0 1:3:3"}, {"1:1:0", "?"}};
        for (String[] c : at) {
            String total = ok("object", trace, "#200", "--at", c[0]).lines().get(4);
            String[] cells = total.trim().split(" +");
            String got = cells.length == 2 ? cells[1] : cells[1] + " " + cells[cells.length - 1];
            assertEquals(c[1], got, "total at " + c[0]);
        }
        assertEquals("""
                int[3]#600  ([I, length 3)
                created: Main.main line 30, thread main, event 1:1:37
                state at event 1:1:39:
                INDEX  VALUE  WRITTEN BY  LINE  EVENT
                0      7      Main.main   31    1:1:38
                2      9      Main.main   31    1:1:39
                """, ok("object", trace, "600", "--at", "1:1:39").out);
        // An exception: where it was thrown, with its message, the traced calls it ended, innermost
        // first, and the call it reached and did not leave.
        assertEquals("""
                java.lang.IllegalArgumentException#500
                created: Parser.digit line 13, thread main, event 1:1:33
                thrown: "not a digit: f" in Parser.digit line 13, thread main, event 1:1:34
                left: Parser.digit 1:1:31 > Parser.parse 1:1:29
                then reached: Main.main 1:1:0, which it did not leave
                state at the end of the trace:
                no field written
                """, ok("object", trace, "500").out);
        assertTrue(ok("object", trace, "500", "--json").out.contains("\"left\": [{\"method\": \"demo.Parser.digit\", \"call_event\": \"1:1:31\"},"
                + " {\"method\": \"demo.Parser.parse\", \"call_event\": \"1:1:29\"}], \"left_total\": 2, \"reached_event\": \"1:1:0\""));
        // One that ends the outermost traced call of its thread reaches none.
        String uncaught = variant("uncaught", "INSERT INTO threads VALUES (1, 4, 'worker-3', 3)",
                "INSERT INTO objects VALUES (1, 501, 'java.lang.IllegalStateException', -1, '')",
                "INSERT INTO exceptions VALUES (1, 4, 1, 'java.lang.IllegalStateException', 'stop', 6, NULL, 4, 16)",
                "INSERT INTO events (host, thread, seq, time, kind, method, object, depth, frame) VALUES"
                + " (1, 4, 0, 9000000, 1, 6, NULL, 1, NULL), (1, 4, 1, 9001000, 4, 6, 501, 1, 0), (1, 4, 2, 9002000, 3, 6, 501, 1, 0)");
        List<String> lines = ok("object", uncaught, "501").lines();
        assertEquals(List.of("left: Worker.run 1:4:0", "then reached: no traced call (it left the thread's outermost one)"), lines.subList(3, 5));
        // One its thrower caught left nothing; recorded with --record calls, whose exits carry no
        // object, nothing is said of where it went.
        String[] caught = {"UPDATE events SET kind = 2, object = NULL, vkind = 'I', vlong = 0 WHERE host = 1 AND thread = 1 AND seq IN (35, 36)"};
        assertEquals("left: no traced call: it stayed in Parser.digit 1:1:31, where it was met",
                ok("object", variant("caught", caught), "500").lines().get(3));
        String[] calls = Arrays.copyOf(caught, 2);
        calls[1] = "UPDATE runs SET record = 'calls'";
        assertEquals(List.of("java.lang.IllegalArgumentException#500",
                "created: Parser.digit line 13, thread main, event 1:1:33",
                "thrown: \"not a digit: f\" in Parser.digit line 13, thread main, event 1:1:34"), ok("object", variant("caught-calls", calls), "500").lines());
        assertEquals("""
                "forty-two"  (java.lang.String, length 9)
                created: not in the trace
                """, ok("object", trace, "401").out);
        // Recorded with --record values, as the program's objects reach it (no creation, no write
        // kept): that is said, not "not in the trace" with no field written.
        String values = variant("values-only", "UPDATE runs SET record = 'values'",
                "DELETE FROM events WHERE kind IN (6, 7, 8)");
        assertEquals("""
                demo.Tally#200
                created: not recorded (creations and writes are recorded by --record state, and this trace was recorded with --record values)
                """, ok("object", values, "200").out);
        assertEquals("""
                [
                  {"object": 600, "host": 1, "class": "[I", "length": 3, "text": null, "created_event": "1:1:37", "created_method": "demo.Main.main", "created_line": 30, "created_thread": "main", "thrown_event": null, "thrown_message": null, "left": [], "left_total": 0, "reached_event": null, "at": null, "elements": [{"index": 0, "value": 8, "method": "demo.Main.main", "line": 31, "event": "1:1:40"}, {"index": 2, "value": 9, "method": "demo.Main.main", "line": 31, "event": "1:1:39"}]}
                ]
                """, ok("object", trace, "600", "--json").out);
    }

    @Test
    void sql() throws Exception {
        assertEquals("""
                host  thread  name      events
                1     1       main      42
                1     2       worker-1  14
                1     3       worker-2  14
                ... 1 more
                """, ok("sql", trace, "SELECT * FROM threads ORDER BY host, thread", "--limit", "3").out);
        assertEquals("""
                [
                  {"text": "7\\" OR 1=1; --", "n": 13, "none": null}
                ]
                """, ok("sql", trace, "SELECT text, length AS n, NULL AS none FROM objects WHERE host = 2 AND object = 700", "--json").out);
    }
}
