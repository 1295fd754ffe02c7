import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Deque;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The summary, the page, the exceptions and the exports read back from a trace database: a
 * small one written here with SQL as the collector writes it. Host 1 has recursion (fib calling
 * fib), two threads of one name group running the parser, an overload, exceptions in and outside
 * traced code (one whose line comes from the line table), lost events and a halt; host 2 came
 * without its agent and without a trace channel. The cut variant is host 1 without call_paths rows,
 * as when the trace ended before the collector wrote them.
 */
final class SummaryTests {
    private Path dir;

    @BeforeEach
    void freshDirectory(@TempDir Path temp) {
        dir = temp;
    }

    /** The tables as the collector creates them, written by the build from its jar. */
    private static final String SCHEMA = schema();

    private static String schema() {
        try {
            String sql = Files.readString(Path.of(System.getProperty("zev.collector.jar")).resolveSibling("trace-schema.sql"));
            return sql.strip().replaceAll(";$", "");
        } catch (java.io.IOException e) {
            throw new java.io.UncheckedIOException(e);
        }
    }

    private static final String ROWS = String.join(";\n",
            "INSERT INTO methods VALUES (10, 'demo.Fib', 'fib', '(I)J', true, 5),"
                    + " (20, 'demo.Parser', 'parse', '(Ljava/lang/String;)I', true, 9),"
                    + " (21, 'demo.Parser', 'digit', '(C)I', false, 12),"
                    + " (22, 'demo.Parser', 'digit', '(Ljava/lang/String;)I', false, 20),"
                    + " (30, 'demo.Stage', '<declined>', 'no method with code', true, NULL),"
                    + " (40, 'demo.Cached', 'run', '()V', true, 3)",
            "INSERT INTO lines VALUES (21, 0, 12), (21, 5, 13), (21, 9, 14)",
            "INSERT INTO traced VALUES (1, 10), (1, 20), (1, 21), (1, 22), (1, 30), (1, 40), (1, 40)",
            "INSERT INTO classes VALUES (1, 'demo.Fib', 'f1', true, NULL), (1, 'demo.Parser', 'p1', true, NULL),"
                    + " (1, 'demo.Odd', 'o1', false, 'unreadable class file'), (1, 'demo.Out', 'x1', false, NULL)",
            "INSERT INTO threads VALUES (1, 1, 'main', 8), (1, 2, 'worker-1', 8), (1, 3, 'worker-2', 5)",
            "INSERT INTO lost VALUES (1, 'the collector fell behind', 5), (1, 'out of memory in the runtime', 2),"
                    + " (1, 'the collector fell behind', 3)",
            "INSERT INTO objects VALUES (1, 77, 'demo.Parser', -1, ''), (1, 501, 'java.lang.String', 3, '12f')",
            // main: fib(2) recursing, an exception outside every traced call, an exit with no open frame.
            "INSERT INTO events (host, thread, seq, time, kind, method, depth, frame) VALUES"
                    + " (1, 1, 0, 1000, 1, 10, 1, NULL), (1, 1, 1, 1010, 1, 10, 2, 0), (1, 1, 2, 1020, 2, 10, 2, 1),"
                    + " (1, 1, 3, 1030, 1, 10, 2, 0), (1, 1, 4, 1040, 2, 10, 2, 3), (1, 1, 5, 1050, 2, 10, 1, 0),"
                    + " (1, 1, 6, 1060, 4, NULL, 0, NULL), (1, 1, 7, 1070, 2, 20, 0, NULL)",
            // worker-1: parse("12f") calls p.digit('f'), which throws; parse sees Class.forName throw.
            "INSERT INTO events (host, thread, seq, time, kind, method, object, slot, vkind, vlong, depth, frame)"
                    + " VALUES (1, 2, 0, 2000, 1, 20, NULL, NULL, NULL, NULL, 1, NULL),"
                    + " (1, 2, 1, 2000, 5, 20, NULL, 0, 'L', 501, 1, 0),"
                    + " (1, 2, 2, 2010, 1, 21, 77, NULL, NULL, NULL, 2, 0),"
                    + " (1, 2, 3, 2010, 5, 21, NULL, 0, 'C', 102, 2, 2),"
                    + " (1, 2, 4, 2020, 4, 21, 900, NULL, NULL, NULL, 2, 2),"
                    + " (1, 2, 5, 2030, 3, 21, 900, NULL, NULL, NULL, 2, 2),"
                    + " (1, 2, 6, 2040, 4, NULL, 901, NULL, NULL, NULL, 1, 0),"
                    + " (1, 2, 7, 2050, 2, 20, NULL, NULL, 'I', 0, 1, 0)",
            // worker-2: digit throws and parse's exit comes with digit's frame still open.
            "INSERT INTO events (host, thread, seq, time, kind, method, object, slot, vkind, vlong, depth, frame)"
                    + " VALUES (1, 3, 0, 3000, 1, 20, NULL, NULL, NULL, NULL, 1, NULL),"
                    + " (1, 3, 1, 3010, 1, 21, 77, NULL, NULL, NULL, 2, 0),"
                    + " (1, 3, 2, 3010, 5, 21, NULL, 0, 'C', 120, 2, 1),"
                    + " (1, 3, 3, 3020, 4, 21, 902, NULL, NULL, NULL, 2, 1),"
                    + " (1, 3, 4, 3040, 2, 20, NULL, NULL, 'I', 1, 1, 0)",
            "INSERT INTO exceptions VALUES"
                    + " (1, 2, 4, 'java.lang.IllegalArgumentException', 'not a digit: f', 21, NULL, 7, 13),"
                    + " (1, 2, 6, 'java.lang.ClassNotFoundException', 'nope', NULL,"
                    + " 'java.lang.Class.forName(Ljava/lang/String;)Ljava/lang/Class;', 3, NULL),"
                    + " (1, 3, 3, 'java.lang.IllegalArgumentException', 'not a digit: x', 21, NULL, 7, NULL),"
                    + " (1, 1, 6, 'java.lang.NumberFormatException', 'For input string: \"z\"', NULL,"
                    + " 'java.lang.Integer.parseInt(Ljava/lang/String;)I', 12, NULL)",
            "INSERT INTO runs VALUES (2, 'other', NULL, NULL, NULL, NULL, 'calls', NULL, NULL, NULL, NULL, NULL,"
                    + " NULL, NULL, NULL)");

    /** The call tree of host 1 as the collector keeps it (times as the events say). */
    private static final String CALL_PATHS = "INSERT INTO call_paths VALUES"
            + " (1, 1, 0, 'main', 10, 1, 50, 0, 0), (1, 2, 1, NULL, 10, 2, 20, 0, 0),"
            + " (1, 3, 0, 'worker-*', 20, 2, 90, 0, 1), (1, 4, 3, NULL, 21, 2, 50, 2, 2)";

    /** Host 1 ended by a halt with every table written, or cut (no call_paths, no end). */
    private Path trace(String name, boolean cut) throws SQLException {
        Path file = dir.resolve(name + ".duckdb");
        try (Connection c = DriverManager.getConnection("jdbc:duckdb:" + file); Statement s = c.createStatement()) {
            for (String sql : (SCHEMA + ";\n" + ROWS).split(";\n")) s.execute(sql);
            if (cut) {
                s.execute("INSERT INTO runs VALUES (1, 'fixture', '17', 'v', 'vm', 'demo.Main', 'values',"
                        + " TIMESTAMP '2026-01-01 10:00:00', NULL, 'cut',"
                        + " 'the trace ended without its end frame (after 99 bytes)', NULL, 1, 2, NULL)");
            } else {
                s.execute("INSERT INTO runs VALUES (1, 'fixture', '17', 'v', 'vm', 'demo.Main', 'values',"
                        + " TIMESTAMP '2026-01-01 10:00:00', TIMESTAMP '2026-01-01 10:00:01', 'halt', NULL, NULL, 1,"
                        + " 2, 18)");
                s.execute(CALL_PATHS);
            }
        }
        return file;
    }

    private static final String HOST1_HEAD = String.join("\n",
            "== zev summary: fixture (host 1) ==",
            // demo.Out only: the instrumented and the unreadable class are counted below it.
            "classes registered:                 1",
            "classes instrumented in this run:   2",
            "classes left unchanged:             2  (no method with code: 1; unreadable class file: 1)",
            "traced methods reported:            5  (this run's classes: 4; from the agent's cache: 1, in 1 classes)",
            "threads traced: 3, events: 18",
            "threads by name: worker-* 2, main 1",
            "events lost: 10  (the collector fell behind: 8; out of memory in the runtime: 2)",
            "");
    private static final String HALT =
            "run ended by Runtime.halt: the exit hooks did not run; the trace has what the runtime sent\n";
    private static final String HOST1_BODY = String.join("\n",
            "calls per method:",
            "         3  demo.Fib.fib(int)",
            "         2  demo.Parser.digit(char)",
            "         2  demo.Parser.parse(java.lang.String)",
            "hottest call paths (recursion folded):",
            "         3  Fib.fib",
            "         2  Parser.parse",
            "         2  Parser.parse > Parser.digit(char)",
            "exceptions in traced methods: 2",
            "         1  java.lang.IllegalArgumentException: not a digit: f",
            "              thrown in demo.Parser.digit(char) at bytecode 7, line 13",
            "              thread worker-1, path Parser.parse > Parser.digit(char)",
            "         1  java.lang.IllegalArgumentException: not a digit: x",
            "              thrown in demo.Parser.digit(char) at bytecode 7, line 13",
            "              thread worker-2, path Parser.parse > Parser.digit(char)",
            "exceptions elsewhere: 2",
            "         1  java.lang.ClassNotFoundException: nope",
            "              thrown in java.lang.Class.forName(java.lang.String) at bytecode 3",
            "              thread worker-1, path Parser.parse",
            "         1  java.lang.NumberFormatException: For input string: \"z\"",
            "              thrown in java.lang.Integer.parseInt(java.lang.String) at bytecode 12",
            "              thread main, path (no traced caller)",
            "");
    private static final String HOST2 = String.join("\n",
            "== zev summary: other (host 2) ==",
            "(no agent connection matched this trace)",
            "classes registered:                 0",
            "classes instrumented in this run:   0",
            "classes left unchanged:             0",
            "traced methods reported:            0  (this run's classes: 0; from the agent's cache: 0, in 0 classes)",
            "threads traced: 0, events: 0",
            "calls per method:",
            "hottest call paths (recursion folded):",
            "exceptions in traced methods: 0",
            "exceptions elsewhere: 0",
            "trace: none (the runtime opened no trace channel)",
            "");

    private static Connection readOnly(Path file) throws SQLException {
        java.util.Properties p = new java.util.Properties();
        p.setProperty("duckdb.read_only", "true");
        return DriverManager.getConnection("jdbc:duckdb:" + file, p);
    }

    private static Method summary(String name, Class<?>... types) throws ReflectiveOperationException {
        return Class.forName("zev.collector.Summary").getMethod(name, types);
    }

    private static String text(Path file, int host, int top, String workingSet) throws Exception {
        try (Connection c = readOnly(file)) {
            return (String) summary("text", Connection.class, int.class, int.class, String.class)
                    .invoke(null, c, host, top, workingSet);
        }
    }

    /** What the tools print: status, standard output, standard error. */
    private record Run(int status, String out, String err) {}

    private static Run zev(Object... args) throws Exception {
        String[] a = new String[args.length];
        for (int i = 0; i < args.length; i++) a[i] = String.valueOf(args[i]);
        Method run = Class.forName("zev.query.Main").getDeclaredMethod("run", String[].class);
        run.setAccessible(true);
        PrintStream out = System.out;
        PrintStream err = System.err;
        ByteArrayOutputStream o = new ByteArrayOutputStream();
        ByteArrayOutputStream e = new ByteArrayOutputStream();
        System.setOut(new PrintStream(o, true, StandardCharsets.UTF_8));
        System.setErr(new PrintStream(e, true, StandardCharsets.UTF_8));
        int status;
        try {
            status = (Integer) run.invoke(null, (Object) a);
        } finally {
            System.setOut(out);
            System.setErr(err);
        }
        return new Run(status, o.toString(StandardCharsets.UTF_8), e.toString(StandardCharsets.UTF_8));
    }

    /**
     * The summary's every line, from call_paths and rebuilt from the events of a cut trace alike;
     * the working set's steps that matched nothing are warned of; the tool prints every host.
     */
    @Test
    void summaryText() throws Exception {
        Path full = trace("full", false);
        assertEquals(HOST1_HEAD + HALT + HOST1_BODY, text(full, 1, 15, null));
        Path cut = trace("cut", true);
        assertEquals(HOST1_HEAD + HOST1_BODY
                + "trace channel: the trace ended without its end frame (after 99 bytes)\n", text(cut, 1, 15, null));
        assertEquals(HOST2, text(full, 2, 15, null));
        try (Connection c = DriverManager.getConnection("jdbc:duckdb:" + cut); Statement s = c.createStatement()) {
            s.execute("UPDATE runs SET ending = 'cut' WHERE host = 2");
        }
        assertEquals(HOST2, text(cut, 2, 15, null), "a session without a trace channel, ended as cut");
        // The collector's tree reached its bound before digit's path: its calls are counted apart.
        Path folded = trace("folded", false);
        try (Connection c = DriverManager.getConnection("jdbc:duckdb:" + folded); Statement s = c.createStatement()) {
            s.execute("DELETE FROM call_paths WHERE path = 4");
        }
        assertEquals(HOST1_HEAD + HALT + HOST1_BODY.replace("         2  Parser.parse > Parser.digit(char)\n",
                "         2  calls past the 4 call paths kept, folded into their callers\n"), text(folded, 1, 15, null));
        // A third worker throws what worker-1 threw: the label counts the two that threw it, not the
        // group's three threads, and names the one that threw alone.
        Path three = trace("three", false);
        try (Connection c = DriverManager.getConnection("jdbc:duckdb:" + three); Statement s = c.createStatement()) {
            s.execute("INSERT INTO threads VALUES (1, 4, 'worker-3', 5)");
            s.execute("INSERT INTO events (host, thread, seq, time, kind, method, object, depth, frame) VALUES"
                    + " (1, 4, 0, 4000, 1, 20, NULL, 1, NULL), (1, 4, 1, 4010, 1, 21, 77, 2, 0),"
                    + " (1, 4, 2, 4020, 4, 21, 903, 2, 1), (1, 4, 3, 4030, 3, 21, 903, 2, 1), (1, 4, 4, 4040, 3, 20, 903, 1, 0)");
            s.execute("INSERT INTO exceptions VALUES"
                    + " (1, 4, 2, 'java.lang.IllegalArgumentException', 'not a digit: f', 21, NULL, 7, 13)");
        }
        String text = text(three, 1, 15, null);
        assertEquals(String.join("\n",
                "exceptions in traced methods: 3",
                "         2  java.lang.IllegalArgumentException: not a digit: f",
                "              thrown in demo.Parser.digit(char) at bytecode 7, line 13",
                "              thread worker-* (2 threads), path Parser.parse > Parser.digit(char)",
                "         1  java.lang.IllegalArgumentException: not a digit: x",
                "              thrown in demo.Parser.digit(char) at bytecode 7, line 13",
                "              thread worker-2, path Parser.parse > Parser.digit(char)",
                "exceptions elsewhere: 2",
                ""), text.substring(text.indexOf("exceptions in traced methods:"), text.indexOf("         1  java.lang.ClassNotFoundException")));

        // Rebuilt with a bound of four nodes (the root, two groups, main's fib): the rest counted apart.
        Process p = new ProcessBuilder(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-Dzev.callpaths.max=4", "-cp", System.getProperty("zev.collector.jar"), "zev.query.Main", "summary",
                cut.toString(), "--host", "1").redirectErrorStream(true).start();
        String bounded = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, p.waitFor(), bounded);
        Harness.contains(bounded, "hottest call paths (recursion folded):\n         1  Fib.fib\n"
                + "         6  calls past the 4 call paths kept, folded into their callers\nexceptions in traced methods: 2\n",
                "the calls past the bound");

        String limited = text(full, 1, 1, "[+demo/** +nowhere/**]");
        Harness.contains(limited, "threads by name: worker-* 2, (1 more names)\n", "--top bounds the names");
        Harness.contains(limited, "calls per method:\n         3  demo.Fib.fib(int)\n            (2 more methods)\n"
                + "hottest call paths (recursion folded):\n         3  Fib.fib\n            (2 more paths)\n"
                + "exceptions in traced methods: 2\n"
                + "         1  java.lang.IllegalArgumentException: not a digit: f\n", "--top bounds every table");
        Harness.contains(limited, "            (1 more)\nexceptions elsewhere: 2\n", "the rest of a table counted");
        Harness.contains(limited, "\nwarning: working-set step +nowhere/** ", "the step that matched nothing");
        Harness.check(!limited.contains("+demo/**"), "a step that matched is not warned of:\n" + limited);

        // A method and its bridge (one name, the same arguments, another result) are told apart.
        Path bridge = trace("bridge", false);
        try (Connection c = DriverManager.getConnection("jdbc:duckdb:" + bridge); Statement s = c.createStatement()) {
            s.execute("UPDATE methods SET descriptor = '(C)Ljava/lang/Object;' WHERE method = 22");
        }
        String bridged = text(bridge, 1, 15, null);
        Harness.contains(bridged, "\n         2  demo.Parser.digit(char) returns int\n", "the calls of the method, with its result");
        Harness.contains(bridged, "path Parser.parse > Parser.digit(char) returns int\n", "the path, with its result");
        Harness.contains(zev("export", bridge, "--host", "1", "--format", "collapsed").out,
                "worker-* (2 threads);demo.Parser.parse;demo.Parser.digit(char):int ", "the collapsed stacks, the result after a colon");

        Run all = zev("summary", full);
        assertEquals(new Run(0, HOST1_HEAD + HALT + HOST1_BODY + HOST2, ""), all);
        assertEquals(new Run(0, HOST2, ""), zev("summary", dir.toString(), "--host", "2", "--top", "3"));
    }

    private static String pageData(Path html) throws Exception {
        Matcher m = Pattern.compile("\nvar data=(.*);\n").matcher(Files.readString(html));
        Harness.check(m.find(), "the page holds its data");
        return m.group(1);
    }

    /**
     * An exception deep in a call chain: recursion is one step with its depth, and a path still
     * too long keeps its outermost call and the innermost ones, with the number left out between.
     */
    @Test
    void longExceptionPath() throws Exception {
        Path file = dir.resolve("deep.duckdb");
        // main > dispatch > stage1 .. stage12 > visit x9 > parseExpression, which throws.
        List<Integer> chain = new ArrayList<>(List.of(1, 2));
        for (int i = 0; i < 12; i++) chain.add(10 + i);
        for (int i = 0; i < 9; i++) chain.add(3);
        chain.add(4);
        StringBuilder methods = new StringBuilder("INSERT INTO methods VALUES (1, 'app.Main', 'main', '([Ljava/lang/String;)V', true, 1),"
                + " (2, 'app.Dispatcher', 'dispatch', '()V', false, 2), (3, 'app.Tree', 'visit', '(I)V', false, 3),"
                + " (4, 'app.Parser', 'parseExpression', '()I', false, 4)");
        for (int i = 0; i < 12; i++) methods.append(", (").append(10 + i).append(", 'app.Pipeline', 'stage").append(i + 1).append("', '()V', false, 5)");
        StringBuilder events = new StringBuilder("INSERT INTO events (host, thread, seq, time, kind, method, object, depth, frame) VALUES ");
        for (int i = 0; i < chain.size(); i++) {
            events.append(String.format("(1, 1, %d, %d, 1, %d, NULL, %d, %s), ", i, 1000 + i, chain.get(i), i + 1, i == 0 ? "NULL" : i - 1));
        }
        int last = chain.size() - 1;
        events.append(String.format("(1, 1, %d, 2000, 4, 4, 900, %d, %d)", last + 1, last + 1, last));
        try (Connection c = DriverManager.getConnection("jdbc:duckdb:" + file); Statement st = c.createStatement()) {
            for (String sql : SCHEMA.split(";\n")) st.execute(sql);
            st.execute(methods.toString());
            st.execute(events.toString());
            st.execute("INSERT INTO threads VALUES (1, 1, 'main', " + (last + 2) + ")");
            st.execute("INSERT INTO traced SELECT 1, method FROM methods");
            st.execute("INSERT INTO exceptions VALUES (1, 1, " + (last + 1) + ", 'java.lang.IllegalStateException', 'deep', 4, NULL, 3, 4)");
            st.execute("INSERT INTO runs VALUES (1, 'deep', '17', 'v', 'vm', 'app.Main', 'calls', TIMESTAMP '2026-01-01 10:00:00',"
                    + " TIMESTAMP '2026-01-01 10:00:01', 'exit', NULL, NULL, 0, 1, " + (last + 2) + ")");
        }
        String summary = text(file, 1, 15, null);
        String path = "              thread main, path Main.main > ... 12 more > Pipeline.stage12 > Tree.visit (x9) > Parser.parseExpression\n";
        Harness.contains(summary, "exceptions in traced methods: 1\n         1  java.lang.IllegalStateException: deep\n"
                + "              thrown in app.Parser.parseExpression() at bytecode 3, line 4\n" + path, "the path, its middle left out");
    }

    /**
     * Recursion through a bridge (a generic interface's bridge calling the real method, which
     * calls the bridge again) folds as a method calling itself does: in the hottest paths the
     * bridge and its method come back to their steps, and in the exception's path the pair is
     * one step with its depth.
     */
    @Test
    void bridgeRecursion() throws Exception {
        Path file = dir.resolve("bridge.duckdb");
        // main > (compareTo(Object) > compareTo(Node)) x3, the last compareTo(Node) throws.
        int[] chain = {1, 2, 3, 2, 3, 2, 3};
        StringBuilder events = new StringBuilder("INSERT INTO events (host, thread, seq, time, kind, method, object, depth, frame) VALUES ");
        for (int i = 0; i < chain.length; i++) {
            events.append(String.format("(1, 1, %d, %d, 1, %d, NULL, %d, %s), ", i, 1000 + i, chain[i], i + 1, i == 0 ? "NULL" : i - 1));
        }
        int last = chain.length - 1;
        events.append(String.format("(1, 1, %d, 2000, 4, 3, 900, %d, %d)", last + 1, last + 1, last));
        try (Connection c = DriverManager.getConnection("jdbc:duckdb:" + file); Statement st = c.createStatement()) {
            for (String sql : SCHEMA.split(";\n")) st.execute(sql);
            st.execute("INSERT INTO methods VALUES (1, 'app.Main', 'main', '([Ljava/lang/String;)V', true, 1),"
                    + " (2, 'app.Node', 'compareTo', '(Ljava/lang/Object;)I', false, 2),"
                    + " (3, 'app.Node', 'compareTo', '(Lapp/Node;)I', false, 3)");
            st.execute(events.toString());
            st.execute("INSERT INTO threads VALUES (1, 1, 'main', " + (last + 2) + ")");
            st.execute("INSERT INTO traced SELECT 1, method FROM methods");
            st.execute("INSERT INTO exceptions VALUES (1, 1, " + (last + 1) + ", 'java.lang.IllegalStateException', 'deep', 3, NULL, 5, 3)");
            st.execute("INSERT INTO runs VALUES (1, 'bridge', '17', 'v', 'vm', 'app.Main', 'calls', TIMESTAMP '2026-01-01 10:00:00',"
                    + " TIMESTAMP '2026-01-01 10:00:01', 'exit', NULL, NULL, 0, 1, " + (last + 2) + ")");
        }
        String summary = text(file, 1, 15, null);
        String bridge = "Node.compareTo(java.lang.Object)";
        String real = "Node.compareTo(app.Node)";
        Harness.contains(summary, "hottest call paths (recursion folded):\n"
                + "         3  Main.main > " + bridge + "\n"
                + "         3  Main.main > " + bridge + " > " + real + "\n"
                + "         1  Main.main\n"
                + "exceptions", "the bridge's recursion folded in the call paths");
        Harness.contains(summary, "              thread main, path Main.main > [" + bridge + " > " + real + "] (x3)\n",
                "the bridge's recursion one step in the exception's path");
    }

    /**
     * The page's call tree: group roots named by their threads, frames with their calls, time,
     * exceptions thrown there and exits by exception; the same tree from call_paths and from the
     * events of a cut trace.
     */
    @Test
    void page() throws Exception {
        Path full = trace("full", false);
        Path html = dir.resolve("full.html");
        Run r = zev("html", full, "--host", "1");
        assertEquals(new Run(0, html.toAbsolutePath() + "\n", ""), r);
        String page = Files.readString(html);
        Harness.contains(page, "<title>zev trace: fixture (host 1)</title>", "the title");
        Harness.contains(page, "<pre>== zev summary: fixture (host 1) ==\n", "the summary below the graph");
        Harness.contains(page, "thrown in java.lang.Class.forName(java.lang.String)", "the summary text in full");
        Harness.check(!page.contains("http://") && !page.contains("https://"), "the page loads nothing");
        String data = pageData(html);
        assertEquals("{\"n\":\"all threads\",\"c\":0,\"s\":10,\"t\":140,\"x\":0,\"o\":0,\"k\":["
                + "{\"n\":\"main\",\"c\":1,\"s\":4,\"t\":50,\"x\":1,\"o\":0,\"k\":["
                + "{\"n\":\"demo.Fib.fib(int)\",\"c\":1,\"s\":3,\"t\":50,\"x\":0,\"o\":0,\"k\":["
                + "{\"n\":\"demo.Fib.fib(int)\",\"c\":2,\"s\":2,\"t\":20,\"x\":0,\"o\":0}]}]},"
                + "{\"n\":\"worker-* (2 threads)\",\"c\":2,\"s\":6,\"t\":90,\"x\":0,\"o\":0,\"k\":["
                + "{\"n\":\"demo.Parser.parse(java.lang.String)\",\"c\":2,\"s\":4,\"t\":90,\"x\":1,\"o\":0,\"k\":["
                + "{\"n\":\"demo.Parser.digit(char)\",\"c\":2,\"s\":2,\"t\":50,\"x\":2,\"o\":2}]}]}]}", data);

        Path cut = trace("cut", true);
        Path cutHtml = dir.resolve("cut-page.html");
        assertEquals(0, zev("html", cut, "--host", "1", "--out", cutHtml).status());
        assertEquals(data, pageData(cutHtml), "the tree rebuilt from the events");
        // Stored as the batches of several threads come in (interleaved), and stored out of order.
        for (String order : new String[] {"time, thread", "thread, seq DESC"}) {
            Path stored = trace("stored", true);
            try (Connection c = DriverManager.getConnection("jdbc:duckdb:" + stored);
                    Statement s = c.createStatement()) {
                s.execute("CREATE TABLE e AS SELECT * FROM events ORDER BY " + order);
                s.execute("DELETE FROM events");
                s.execute("INSERT INTO events SELECT * FROM e ORDER BY " + order);
                s.execute("DROP TABLE e");
            }
            Path storedHtml = dir.resolve("stored.html");
            assertEquals(0, zev("html", stored, "--host", "1", "--out", storedHtml).status());
            assertEquals(data, pageData(storedHtml), "the tree rebuilt from events stored by " + order);
            Files.delete(stored);
            Files.deleteIfExists(Path.of(stored + ".wal"));
        }

        // Two hosts, two pages.
        Run both = zev("html", full, "--out", dir.resolve("all.html"));
        assertEquals(new Run(0, dir.resolve("all-h1.html").toAbsolutePath() + "\n"
                + dir.resolve("all-h2.html").toAbsolutePath() + "\n", ""), both);
        Harness.contains(Files.readString(dir.resolve("all-h2.html")), "<title>zev trace: other (host 2)</title>",
                "host 2's page");
    }

    /**
     * Folded stacks, exact, by calls and by own time; Chrome's trace events balanced per thread and
     * in time order; Parquet files that read back with every row.
     */
    @Test
    void exports() throws Exception {
        Path full = trace("full", false);
        assertEquals(new Run(0, String.join("\n",
                "main;demo.Fib.fib 1",
                "main;demo.Fib.fib;demo.Fib.fib 2",
                "worker-* (2 threads);demo.Parser.parse 2",
                "worker-* (2 threads);demo.Parser.parse;demo.Parser.digit(char) 2",
                ""), ""), zev("export", full, "--format", "collapsed", "--by", "calls", "--host", "1"));
        // By time: each path's own time (fib 50 less its inner calls' 20); host 2 has no calls.
        assertEquals(new Run(0, String.join("\n",
                "fixture (host 1);main;demo.Fib.fib 30",
                "fixture (host 1);main;demo.Fib.fib;demo.Fib.fib 20",
                "fixture (host 1);worker-* (2 threads);demo.Parser.parse 40",
                "fixture (host 1);worker-* (2 threads);demo.Parser.parse;demo.Parser.digit(char) 50",
                ""), ""), zev("export", full, "--format", "collapsed"));

        Path chrome = dir.resolve("trace.json");
        assertEquals(new Run(0, "", ""), zev("export", trace("cut", true), "--format", "chrome", "--out", chrome));
        List<String> seen = new ArrayList<>();
        Map<String, Deque<String>> open = new HashMap<>();
        Map<String, Double> lastTs = new HashMap<>();
        try (Connection c = DriverManager.getConnection("jdbc:duckdb:"); Statement s = c.createStatement();
                ResultSet r = s.executeQuery("SELECT e.ph, e.pid, e.tid, e.ts, e.name FROM (SELECT"
                        + " unnest(traceEvents) AS e FROM read_json('" + chrome + "', maximum_object_size = 1000000))")) {
            while (r.next()) {
                String ph = r.getString(1);
                String thread = r.getInt(2) + "/" + r.getInt(3);
                if (ph.equals("M")) continue;
                double ts = r.getDouble(4);
                Harness.check(ts >= lastTs.getOrDefault(thread, 0.0), "time runs forward on " + thread);
                lastTs.put(thread, ts);
                Deque<String> stack = open.computeIfAbsent(thread, k -> new ArrayDeque<>());
                if (ph.equals("B")) stack.push(r.getString(5));
                else if (ph.equals("E")) Harness.check(stack.poll() != null, "an E closes an open B on " + thread);
                seen.add(thread + " " + ph + " " + ts + (ph.equals("E") ? "" : " " + r.getString(5)));
            }
        }
        open.forEach((t, stack) -> Harness.check(stack.isEmpty(), "every call on " + t + " ends: " + stack));
        assertEquals(List.of(
                "1/1 B 0.0 demo.Fib.fib(int)", "1/1 B 0.01 demo.Fib.fib(int)", "1/1 E 0.02",
                "1/1 B 0.03 demo.Fib.fib(int)", "1/1 E 0.04", "1/1 E 0.05",
                "1/1 i 0.06 java.lang.NumberFormatException",
                "1/2 B 1.0 demo.Parser.parse(java.lang.String)", "1/2 B 1.01 demo.Parser.digit(char)",
                "1/2 i 1.02 java.lang.IllegalArgumentException", "1/2 E 1.03",
                "1/2 i 1.04 java.lang.ClassNotFoundException", "1/2 E 1.05",
                "1/3 B 2.0 demo.Parser.parse(java.lang.String)", "1/3 B 2.01 demo.Parser.digit(char)",
                "1/3 i 2.02 java.lang.IllegalArgumentException", "1/3 E 2.04", "1/3 E 2.04"), seen);

        Path parquet = dir.resolve("pq");
        assertEquals(new Run(0, parquet.toAbsolutePath() + "\n", ""),
                zev("export", full, "--format", "parquet", "--out", parquet));
        try (Connection c = readOnly(full); Statement s = c.createStatement()) {
            List<String> tables = new ArrayList<>();
            try (ResultSet r = s.executeQuery("SELECT table_name FROM information_schema.tables ORDER BY 1")) {
                while (r.next()) tables.add(r.getString(1));
            }
            List<String> files = new ArrayList<>();
            try (java.util.stream.Stream<Path> l = Files.list(parquet)) {
                l.forEach(f -> files.add(f.getFileName().toString().replace(".parquet", "")));
            }
            java.util.Collections.sort(files);
            assertEquals(tables, files, "a file for every table");
            for (String t : tables) {
                try (ResultSet r = s.executeQuery("SELECT (SELECT count(*) FROM " + t + "), (SELECT count(*) FROM"
                        + " read_parquet('" + parquet.resolve(t + ".parquet") + "')), (SELECT count(*) FROM (SELECT *"
                        + " FROM " + t + " EXCEPT ALL SELECT * FROM read_parquet('" + parquet.resolve(t + ".parquet")
                        + "')))")) {
                    r.next();
                    assertEquals(r.getLong(1), r.getLong(2), t + ": the same number of rows");
                    assertEquals(0, r.getLong(3), t + ": the same rows");
                }
            }
        }
    }

    /**
     * Exceptions grouped by class and throw site (the line from the line table where the row has
     * none), the most frequent first, with their threads, first message and the call that threw
     * the first: receiver and arguments as recorded.
     */
    @Test
    void exceptionGroups() throws Exception {
        Path full = trace("full", false);
        assertEquals(new Run(0, String.join("\n",
                "         2  java.lang.IllegalArgumentException",
                "              thrown in demo.Parser.digit(char) at bytecode 7, line 13",
                "              threads 2: worker-1, worker-2",
                "              first message: not a digit: f",
                "              call: demo.Parser#77.digit('f')",
                "         1  java.lang.ClassNotFoundException",
                "              thrown in java.lang.Class.forName(java.lang.String) at bytecode 3 (not traced)",
                "              threads 1: worker-1",
                "              first message: nope",
                "              call: demo.Parser.parse(\"12f\")",
                "         1  java.lang.NumberFormatException",
                "              thrown in java.lang.Integer.parseInt(java.lang.String) at bytecode 12 (not traced)",
                "              threads 1: main",
                "              first message: For input string: \"z\"",
                "              call: (no traced call)",
                ""), ""), zev("exceptions", full, "--host", "1"));

        Run json = zev("exceptions", full, "--json", "--limit", "2");
        assertEquals(0, json.status(), json.err());
        Path file = dir.resolve("x.json");
        Files.writeString(file, json.out());
        try (Connection c = DriverManager.getConnection("jdbc:duckdb:"); Statement s = c.createStatement();
                ResultSet r = s.executeQuery("SELECT class, site, line, count, threads,"
                        + " array_to_string(thread_names, ','), message, \"call\".text, \"call\".receiver.id,"
                        + " \"call\".receiver.class, array_to_string(\"call\".args, ',') FROM read_json('" + file + "')")) {
            List<String> rows = new ArrayList<>();
            while (r.next()) {
                rows.add(r.getString(1) + "|" + r.getString(2) + "|" + r.getObject(3) + "|" + r.getLong(4) + "|"
                        + r.getLong(5) + "|" + r.getString(6) + "|" + r.getString(7) + "|" + r.getString(8) + "|"
                        + r.getString(9) + "|" + r.getString(10) + "|" + r.getString(11));
            }
            assertEquals(List.of(
                    "java.lang.IllegalArgumentException|demo.Parser.digit(char)|13|2|2|worker-1,worker-2"
                            + "|not a digit: f|demo.Parser#77.digit('f')|77|demo.Parser|f",
                    "java.lang.ClassNotFoundException|java.lang.Class.forName(java.lang.String)|null|1|1|worker-1"
                            + "|nope|demo.Parser.parse(\"12f\")|null|null|12f"), rows, "--limit keeps the first two");
        }
    }

    /** One line for each mistake, and the status that says whose. */
    @Test
    void errors() throws Exception {
        Path full = trace("full", false);
        Path text = Files.writeString(dir.resolve("notes.duckdb.txt"), "not a database\n");
        Path empty = dir.resolve("empty.duckdb");
        try (Connection c = DriverManager.getConnection("jdbc:duckdb:" + empty)) {
            c.createStatement().execute("CREATE TABLE t(x INTEGER)");
        }
        Object[][] cases = {
            {new Object[] {"summary", dir.resolve("nothing")}, 1, "zev: no such trace: " + dir.resolve("nothing")},
            {new Object[] {"summary", text}, 1, "zev: cannot open the trace " + text + ": "},
            {new Object[] {"summary", empty}, 1, "zev: summary: " + empty + " is no zev trace (it has no runs table)"},
            {new Object[] {"summary", full, "--host", "9"}, 1, "zev: summary: no host 9 in " + full
                    + " (its hosts: 1, 2)"},
            {new Object[] {"summary", full, "--top", "0"}, 2, "zev: summary: --top wants a number from 1 to 100000,"
                    + " not '0'"},
            {new Object[] {"summary"}, 2, "zev: summary: no trace given"},
            {new Object[] {"exceptions", full, "--limit"}, 2, "zev: exceptions: --limit needs a value"},
            {new Object[] {"html", full, "--bogus"}, 2, "zev: html: unknown option --bogus"},
            {new Object[] {"html", full, "--host", "1", "--out", dir.resolve("no/such/dir.html")}, 1,
                "zev: html: cannot write " + dir.resolve("no/such/dir.html") + ": "},
            {new Object[] {"export", full, "--format", "svg"}, 2,
                "zev: export: unknown format 'svg' (parquet, collapsed or chrome)"},
            {new Object[] {"export", full}, 2, "zev: export: --format parquet|collapsed|chrome is needed"},
            {new Object[] {"export", full, "--format", "collapsed", "--by", "bytes"}, 2,
                "zev: export: --by is time or calls, not 'bytes'"},
        };
        // Another process writing the trace (its collector) holds DuckDB's lock on the file.
        Path held = trace("held", false);
        Path holder = Files.writeString(dir.resolve("Hold.java"), "public class Hold { public static void main(String[] a)"
                + " throws Exception { try (java.sql.Connection c = java.sql.DriverManager.getConnection(\"jdbc:duckdb:\""
                + " + a[0])) { System.out.println(\"held\"); System.in.read(); } } }");
        Process writer = new ProcessBuilder(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-cp", System.getProperty("zev.collector.jar"), holder.toString(), held.toString())
                .redirectError(ProcessBuilder.Redirect.INHERIT).start();
        try {
            assertEquals("held", new java.io.BufferedReader(new java.io.InputStreamReader(writer.getInputStream()))
                    .readLine(), "the writer holds the trace");
            Run r = zev("calls", held, "Parser.digit");
            assertEquals(1, r.status(), r.err());
            assertEquals("zev: the trace " + held + " is still being written by its collector; ask it once the"
                    + " collector has ended\n", r.err());
        } finally {
            writer.getOutputStream().close();
            writer.waitFor();
        }
        for (Object[] c : cases) {
            Run r = zev((Object[]) c[0]);
            String what = java.util.Arrays.toString((Object[]) c[0]);
            assertEquals(c[1], r.status(), what + ": " + r.err());
            Harness.check(r.err().startsWith((String) c[2]) && r.err().indexOf('\n') == r.err().length() - 1,
                    what + ": one line starting '" + c[2] + "', got: " + r.err());
            assertEquals("", r.out(), what + ": nothing on standard output");
        }
    }
}
