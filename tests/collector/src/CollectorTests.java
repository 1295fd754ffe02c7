import java.io.DataOutputStream;
import java.lang.reflect.Method;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassVisitor;
import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.Label;
import org.objectweb.asm.MethodVisitor;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtensionContext;
import org.junit.jupiter.api.extension.RegisterExtension;
import org.junit.jupiter.api.extension.TestWatcher;
import org.junit.jupiter.api.io.TempDir;
import org.objectweb.asm.Opcodes;

/**
 * The collector against agent-side peers of our own: faulty connections, the instrumented code it
 * returns, the trace it receives and its structure database. The collector under test is the jar
 * named by the system property zev.collector.jar.
 */
final class CollectorTests {
    private static Path jar;
    private Path dir;

    /** What the collector said explains most failures. */
    @RegisterExtension
    static final TestWatcher COLLECTOR_OUTPUT = new TestWatcher() {
        @Override
        public void testFailed(ExtensionContext context, Throwable cause) {
            for (Harness.CollectorProcess c : Harness.CollectorProcess.started) {
                System.err.println("--- collector stdout:\n" + c.out() + "--- collector stderr:\n" + c.err());
            }
        }
    };

    @BeforeAll
    static void collectorJar() {
        String path = System.getProperty("zev.collector.jar");
        Harness.check(path != null && Files.isRegularFile(Path.of(path)),
                "the system property zev.collector.jar names the built collector: " + path);
        jar = Path.of(path);
    }

    @BeforeEach
    void freshDirectory(@TempDir Path temp) {
        Harness.CollectorProcess.started.clear();
        dir = temp;
    }

    /** Each fault is one line on stderr, nothing else; the collector goes on serving. */
    @Test
    void faultyPeers() throws Exception {
        try (Harness.CollectorProcess c = new Harness.CollectorProcess(jar, dir, "--trace-wait", "0")) {
            // Closed before anything was sent.
            new Socket("127.0.0.1", c.port).close();
            c.awaitErr("ended after 0 bytes, before its first 4");

            // Neither an agent nor a trace channel.
            try (Socket s = new Socket("127.0.0.1", c.port)) {
                s.getOutputStream().write(new byte[] {(byte) 0xDE, (byte) 0xAD, (byte) 0xBE, (byte) 0xEF, 1, 2});
                Harness.check(s.getInputStream().read() == -1, "an unknown peer is closed without a reply");
            }
            c.awaitErr("unknown first bytes 0xdeadbeef (neither an agent nor a trace channel); closed");

            // The agent magic, then a client name cut short.
            try (Socket s = new Socket("127.0.0.1", c.port)) {
                DataOutputStream out = new DataOutputStream(s.getOutputStream());
                out.writeInt(0x03A71BE0);
                out.writeShort(10);
                out.write("abc".getBytes(StandardCharsets.US_ASCII));
                out.flush();
                s.shutdownOutput();
                Harness.check(s.getInputStream().read() == -1, "no host id after a truncated handshake");
            }
            c.awaitErr("truncated handshake (ended after 9 bytes)");

            // A good handshake, then a command no agent sends.
            try (Harness.Agent a = Harness.Agent.connect(c.port, "unknown-command")) {
                a.out.writeByte(7);
                a.out.flush();
                Harness.check(a.in.read() == -1, "the collector closes after an unknown command");
            }
            c.awaitErr("agent unknown-command (host 1): unknown command 7 after");

            // A request whose class bytes never all arrive.
            try (Harness.Agent a = Harness.Agent.connect(c.port, "cut-short")) {
                a.out.writeByte(50);
                Harness.utf(a.out, "demo/Fib");
                a.out.writeInt(100);
                a.out.write(new byte[10]);
                a.out.flush();
                a.socket.shutdownOutput();
                Harness.check(a.in.read() == -1, "no reply to a request cut short");
            }
            c.awaitErr("agent cut-short (host 2): connection ended inside a class message");

            // An impossible class length.
            try (Harness.Agent a = Harness.Agent.connect(c.port, "huge")) {
                a.out.writeByte(51);
                Harness.utf(a.out, "demo/Fib");
                a.out.writeInt(-5);
                a.out.flush();
                Harness.check(a.in.read() == -1, "closed after an impossible length");
            }
            c.awaitErr("agent huge (host 3): class demo/Fib with impossible length -5; connection closed");

            // A trace channel whose header is cut short.
            try (Socket s = new Socket("127.0.0.1", c.port)) {
                s.getOutputStream().write(new byte[] {0x5A, 0x45, 0x56, 0x54, 0, 0});
            }
            c.awaitErr("truncated header (ended after 6 bytes)");

            // After all that, a well-behaved agent is served as usual.
            try (Harness.Agent a = Harness.Agent.connect(c.port, "good")) {
                Harness.Reply r = a.request("demo/Fib", Harness.classBytes("demo/Fib"));
                Harness.check(r.length > 0 && r.ids.length == 2, "demo/Fib instrumented, 2 methods");
            }
            Harness.check(c.finish() == 0, "the collector ends normally");
            String[] lines = c.err().split("\n");
            Harness.check(lines.length == 7, "one line for each of the 7 faults:\n" + c.err());
            for (String l : lines) Harness.check(l.startsWith("zev-collector: "), "a plain line: " + l);
            Harness.contains(c.out(), "== zev summary: good (host 4) ==", "the good agent's session is reported");
            Harness.contains(c.out(), "agent connection: agent unknown-command (host 1): unknown command 7",
                    "a session's summary names its fault");
        }
    }

    /** The handshake's host id, the configuration commands, and a reply for each kind of class. */
    @Test
    void classReplies() throws Exception {
        try (Harness.CollectorProcess c = new Harness.CollectorProcess(jar, dir, "--trace-wait", "0",
                "--host-bits", "3", "--working-set", "[+demo/** -demo/x/*]", "--special-cases", "[+sun/misc/Foo]",
                "--capture-exceptions", "no", "--skip-core-classes", "no", "--verbose", "2")) {
            Harness.Agent a = Harness.Agent.connect(c.port, "replies");
            Harness.check(a.hostId == 1, "first host id 1, got " + a.hostId);
            Harness.check(a.skipCore == 0 && a.captureExceptions == 0 && a.hostBits == 3,
                    "switches as configured: " + a.skipCore + " " + a.captureExceptions + " " + a.hostBits);
            Harness.check(a.workingSet.equals("[+demo/** -demo/x/*]"), "working set " + a.workingSet);
            Harness.check(a.specialCases.equals("[+sun/misc/Foo]"), "special cases " + a.specialCases);
            Harness.check(a.dbId.matches("[0-9a-f]{16}"), "structure database id " + a.dbId);

            byte[] fib = Harness.classBytes("demo/Fib");
            a.register("demo/Registered", fib);
            Harness.Reply r = a.request("demo/Fib", fib);
            Harness.check(r.length == r.bytes.length && r.ids.length == 2, "Fib: bytes and two ids");
            Harness.check(r.ids[0] != r.ids[1] && r.ids[0] > 0 && r.ids[1] > 0, "distinct positive ids");
            Harness.check(probeCalls(r.bytes) == 3 * 2, "enter, exit and exitThrow in each of Fib's 2 methods");

            Object[][] declined = {
                {"demo/Stage", Harness.classBytes("demo/Stage"), "no method with code"},
                {"java/zev/Probe", fib, "part of the tracing runtime"},
                {"zev/agent/Thing", fib, "part of the tracing runtime"},
                {"java/lang/String", Harness.classBytes("java/lang/String"), "a JDK class"},
                {"jdk/internal/misc/Unsafe", fib, "a JDK class"},
                {"demo/Garbage", new byte[] {1, 2, 3, 4, 5}, "unreadable class file"},
                {"demo/Empty", new byte[0], "unreadable class file"},
                {"demo/NotFib", fib, "its bytes define demo/Fib"},
                {"demo/Fib", r.bytes, "already instrumented"},
            };
            for (Object[] d : declined) {
                byte[] own = (byte[]) d[1];
                Harness.Reply no = a.request((String) d[0], own);
                if (own.length == 0) {
                    Harness.check(no.length == 0, d[0] + ": empty bytes are answered 0, not " + no.length);
                } else {
                    // Its own bytes and the id of its decline record, which the agent caches with them.
                    Harness.check(java.util.Arrays.equals(no.bytes, own), d[0] + ": answered with its own bytes");
                    Harness.check(no.ids.length == 1 && !contains(r.ids, no.ids[0]),
                            d[0] + ": one id, of its decline record: " + java.util.Arrays.toString(no.ids));
                }
                awaitOut(c, "not instrumenting " + d[0] + ": " + d[2]);
            }
            // The same class again (another VM, or no agent cache) keeps its ids.
            Harness.Reply again = a.request("demo/Fib", fib);
            Harness.check(again.ids[0] == r.ids[0] && again.ids[1] == r.ids[1], "the same ids for the same class");
            a.close();

            // Host ids stay within the host bits: 1..7, then 0.
            for (int expected : new int[] {2, 3, 4, 5, 6, 7, 0, 1}) {
                try (Harness.Agent b = Harness.Agent.connect(c.port, "host")) {
                    Harness.check(b.hostId == expected, "host id " + expected + ", got " + b.hostId);
                }
            }
            Harness.check(c.finish() == 0, "the collector ends normally");
            Harness.contains(c.out(), "classes registered:                 1", "the registration is counted");
            // The second VM numbered 1 is stored apart from the first, under the first spare number.
            Harness.contains(c.out(), "== zev summary: replies (host 1) ==", "the first host 1 keeps its rows");
            Harness.contains(c.out(), "== zev summary: host (host 8) ==", "the second host 1 is stored as host 8");
            Harness.contains(c.out(), "classes instrumented in this run:   2", "two instrumented replies");
            Harness.contains(c.out(), "classes left unchanged:             9", "nine declined");
            Harness.check(c.err().isEmpty(), "no errors: " + c.err());
        }
    }

    /** Instrumented classes verify and behave exactly as the originals (capture off: no agent). */
    @Test
    void instrumentedCode() throws Exception {
        try (Harness.CollectorProcess c = new Harness.CollectorProcess(jar, dir, "--trace-wait", "0");
                Harness.Agent a = Harness.Agent.connect(c.port, "code")) {
            Map<String, byte[]> instrumented = new HashMap<>();
            for (String name : List.of("sample/Base", "sample/Shape", "sample/Tricky", "sample/Scenario")) {
                Harness.Reply r = a.request(name, Harness.classBytes(name));
                Harness.check(r.length > 0, name + " instrumented");
                instrumented.put(name.replace('/', '.'), r.bytes);
            }
            String original = (String) Class.forName("sample.Scenario").getMethod("run").invoke(null);
            ClassLoader probed = new ClassLoader(ClassLoader.getPlatformClassLoader()) {
                @Override
                protected Class<?> findClass(String name) throws ClassNotFoundException {
                    byte[] b = instrumented.get(name);
                    if (b == null) throw new ClassNotFoundException(name);
                    return defineClass(name, b, 0, b.length);
                }
            };
            String traced = (String) probed.loadClass("sample.Scenario").getMethod("run").invoke(null);
            Harness.check(original.equals(traced), "same behaviour:\n" + original + "\n" + traced);
            Harness.check(probeCalls(instrumented.get("sample.Tricky")) == 3 * 9,
                    "Tricky: 9 methods with code (clinit, 2 constructors, 6 methods)");

            // A class of version 49 has no stack map frames; the probes add none either.
            byte[] legacy = legacyClass();
            Harness.Reply r = a.request("legacy/Old", legacy);
            Harness.check(r.length > 0, "a version 49 class is instrumented");
            Harness.check((new ClassReader(r.bytes).readShort(6) & 0xFFFF) == 49, "its version is kept");
            ClassLoader old = new ClassLoader(ClassLoader.getPlatformClassLoader()) {
                @Override
                protected Class<?> findClass(String name) throws ClassNotFoundException {
                    if (!name.equals("legacy.Old")) throw new ClassNotFoundException(name);
                    return defineClass(name, r.bytes, 0, r.bytes.length);
                }
            };
            Method twice = old.loadClass("legacy.Old").getMethod("twice", int.class);
            Harness.check((Integer) twice.invoke(null, 21) == 42, "Old.twice(21) is 42");
            try {
                twice.invoke(null, -1);
                throw new AssertionError("Old.twice(-1) throws");
            } catch (java.lang.reflect.InvocationTargetException e) {
                Harness.check(e.getCause() instanceof IllegalArgumentException, "its own exception: " + e.getCause());
            }
        }
    }

    /** The summary and the HTML page from a trace channel written as the runtime writes it. */
    @Test
    void trace() throws Exception {
        try (Harness.CollectorProcess c = new Harness.CollectorProcess(jar, dir)) {
            Harness.Agent a = Harness.Agent.connect(c.port, "traced-vm");
            Harness.Reply fib = a.request("demo/Fib", Harness.classBytes("demo/Fib"));
            Harness.Reply parser = a.request("demo/Parser", Harness.classBytes("demo/Parser"));
            int fibId = idOf(fib, "fib");
            int parseId = idOf(parser, "parse");
            int digitId = idOf(parser, "digit");
            int throwAt = bciOfLine(parser.bytes, "digit", 13);
            int rethrowAt = rethrowAt(parser.bytes, "digit");

            Harness.Trace t = new Harness.Trace(a.hostId, "traced-vm");
            t.traced(fib.ids);
            t.traced(parser.ids);
            // fib(3) on thread 1: five calls, as the recursion goes.
            Harness.Events main = new Harness.Events();
            main.enter(fibId).enter(fibId).enter(fibId).exit(fibId).enter(fibId).exit(fibId).exit(fibId)
                    .enter(fibId).exit(fibId).exit(fibId);
            // On thread 2: digit throws, parse passes the exception on without its exit probe firing
            // (as when the handler is not reached); the next exit of fib has no frame at all.
            Harness.Events worker = new Harness.Events();
            worker.enter(parseId).enter(digitId)
                    .exception("digit", "(C)I", "Ldemo/Parser;", throwAt, "java.lang.IllegalArgumentException",
                            "not a digit: f")
                    // The probes' own rethrow raises the exception once more in the VM: not reported.
                    .exception("digit", "(C)I", "Ldemo/Parser;", rethrowAt, "java.lang.IllegalArgumentException",
                            "not a digit: f")
                    .exitThrow(digitId).exception("forName", "(Ljava/lang/String;)Ljava/lang/Class;",
                            "Ljava/lang/Class;", 3, "java.lang.ClassNotFoundException", "nope")
                    .exit(fibId).enter(fibId).exit(fibId);
            t.batch(1, "main", main.toBytes());
            t.batch(2, "worker-1", worker.toBytes());
            t.end();
            t.send(c.port);
            a.close();

            Harness.check(c.finish() == 0, "the collector ends normally");
            String out = c.out();
            Harness.contains(out, "== zev summary: traced-vm (host 1) ==", "the session");
            Harness.contains(out, "traced methods reported:            5  (this run's classes: 5;"
                    + " from the agent's cache: 0, in 0 classes)", "traced ids");
            Harness.contains(out, "threads traced: 2", "two threads");
            Harness.contains(out, "         6  demo.Fib.fib(int)\n", "five calls on main, one on worker-1");
            Harness.contains(out, "         1  demo.Parser.digit(char)\n", "digit once");
            Harness.contains(out, "         5  Fib.fib\n", "main's fib path, recursion folded");
            Harness.contains(out, "         1  Parser.parse > Parser.digit\n", "worker's path");
            Harness.contains(out, "         1  Parser.parse > Fib.fib\n",
                    "an unmatched exit changes nothing: parse is still open when fib is entered");
            Harness.contains(out, "exceptions in traced methods: 1\n         1  java.lang.IllegalArgumentException:"
                    + " not a digit: f\n              thrown in demo.Parser.digit(char) at bytecode "
                    // The index in the method as compiled, not in the instrumented one the VM saw.
                    + bciOfLine(Harness.classBytes("demo/Parser"), "digit", 13) + ", line 13\n"
                    + "              thread worker-1, path Parser.parse > Parser.digit\n",
                    "the exception with its method, bytecode index and line");
            Harness.contains(out, "exceptions elsewhere: 1\n         1  java.lang.ClassNotFoundException: nope\n"
                    + "              thrown in java.lang.Class.forName(java.lang.String) at bytecode 3\n"
                    + "              thread worker-1, path Parser.parse\n", "an exception outside traced code");

            Matcher m = Pattern.compile("trace: (\\S+)\nhtml:  (\\S+)\n").matcher(out);
            Harness.check(m.find(), "trace and html paths printed:\n" + out);
            Path db = Path.of(m.group(1));
            Harness.check(db.toString().endsWith(".duckdb"), "a trace database: " + db);
            Harness.same(Harness.rows(db, "SELECT class, name, descriptor, line FROM methods WHERE method = " + fibId),
                    List.of("demo.Fib|fib|(I)J|7"), "the database names its methods");
            // Main's fib(3): depth counts the open calls, frame is the enter of the call each row is in.
            Harness.same(Harness.rows(db, "SELECT seq, time, kind, method, depth, frame FROM events WHERE host = 1"
                    + " AND thread = 1 ORDER BY seq LIMIT 4"), List.of(
                    "0|1010|1|" + fibId + "|1|null", "1|1020|1|" + fibId + "|2|0", "2|1030|1|" + fibId + "|3|1",
                    "3|1040|2|" + fibId + "|3|2"), "main's first events");
            // On the worker: the rethrow is not a row; the unmatched exit stays at parse's depth.
            Harness.same(Harness.rows(db, "SELECT seq, kind, method, object, depth, frame FROM events WHERE thread = 2"
                    + " ORDER BY seq"), List.of(
                    "0|1|" + parseId + "|null|1|null", "1|1|" + digitId + "|null|2|0",
                    "2|4|" + digitId + "|77|2|1", "3|3|" + digitId + "|null|2|1",
                    "4|4|null|77|1|0", "5|2|" + fibId + "|null|1|0",
                    "6|1|" + fibId + "|null|2|0", "7|2|" + fibId + "|null|2|6"), "the worker's events");
            Harness.same(Harness.rows(db, "SELECT thread, seq, class, message, method, where_text, bci, line"
                    + " FROM exceptions ORDER BY seq"), List.of(
                    "2|2|java.lang.IllegalArgumentException|not a digit: f|" + digitId + "|null|"
                            + bciOfLine(Harness.classBytes("demo/Parser"), "digit", 13) + "|13",
                    "2|4|java.lang.ClassNotFoundException|nope|null|java.lang.Class.forName(Ljava/lang/String;)"
                            + "Ljava/lang/Class;|3|null"), "the exceptions, in the method as compiled");
            Harness.same(Harness.rows(db, "SELECT host, client, record, ending, problem, events FROM runs"),
                    List.of("1|traced-vm|calls|exit|null|18"), "the run, complete");
            Harness.same(Harness.rows(db, "SELECT thread, name, events FROM threads ORDER BY thread"),
                    List.of("1|main|10", "2|worker-1|8"), "the threads");
            Harness.same(Harness.rows(db, "SELECT count(*) FROM traced WHERE host = 1"),
                    List.of("5"), "the traced ids");
            Harness.same(Harness.rows(db, "SELECT class, instrumented FROM classes ORDER BY class"),
                    List.of("demo.Fib|true", "demo.Parser|true"), "the classes the agent sent");
            // The call paths as the summary counts them: main's root, fib and its recursion.
            Harness.same(Harness.rows(db, "SELECT p.thread_group, p.calls, c.calls FROM call_paths p JOIN call_paths c"
                    + " ON c.parent = p.path WHERE p.parent = 0 AND c.method = " + fibId + " ORDER BY 1"),
                    List.of("main|1|1"), "main's one fib at its top (the worker's is under parse)");
            String html = Files.readString(Path.of(m.group(2)));
            Harness.contains(html, "demo.Fib.fib(int)", "the page names the methods");
            Harness.contains(html, "\"x\":1", "the page marks the frame that threw");
            Harness.check(!html.contains("http://") && !html.contains("https://"), "the page loads nothing");
        }

        // A trace without its end frame is still reported, and says so.
        Path second = Files.createDirectories(dir.resolve("second"));
        try (Harness.CollectorProcess c = new Harness.CollectorProcess(jar, second)) {
            Harness.Agent a = Harness.Agent.connect(c.port, "cut");
            Harness.Trace t = new Harness.Trace(a.hostId, "cut");
            t.batch(1, "main", new Harness.Events().enter(5).toBytes());
            t.bytes.write(new byte[] {'B', 0, 0});
            t.send(c.port);
            a.close();
            Harness.check(c.finish() == 0, "the collector ends normally");
            Harness.contains(c.out(), "trace channel: the trace ended inside a frame", "the summary says why");
            Harness.contains(c.err(), "trace of cut (host 1): the trace ended inside a frame", "one error line");
            Matcher m = Pattern.compile("trace: (\\S+)\n").matcher(c.out());
            Harness.check(m.find(), "the trace's path");
            Path db = Path.of(m.group(1));
            Harness.same(Harness.rows(db, "SELECT ending, problem LIKE 'the trace ended inside a frame%' FROM runs"),
                    List.of("cut|true"), "the run is cut, and says why");
            Harness.same(Harness.rows(db, "SELECT seq, kind, method, depth FROM events"),
                    List.of("0|1|5|1"), "what arrived is there");
        }
    }

    /**
     * Recorded values land in their rows: the receiver on the enter row, one arg row per argument
     * after it, the result on the exit row, the thrown object on an exit by exception; a box is
     * shown as the primitive where the method declares the primitive; state events belong to the
     * call that made them; objects are described once.
     */
    @Test
    void values() throws Exception {
        try (Harness.CollectorProcess c = new Harness.CollectorProcess(jar, dir, "--record", "state")) {
            Harness.Agent a = Harness.Agent.connect(c.port, "values");
            Harness.Reply fib = a.request("demo/Fib", Harness.classBytes("demo/Fib"));
            Harness.Reply parser = a.request("demo/Parser", Harness.classBytes("demo/Parser"));
            int fibId = idOf(fib, "fib");
            int parseId = idOf(parser, "parse");
            int digitId = idOf(parser, "digit");
            Harness.Trace t = new Harness.Trace(a.hostId, "values");
            t.info("java.version", "17.0.9");
            t.info("java.vendor", "Vendor");
            t.info("java.vm.name", "Some VM");
            t.info("command", "demo.Main 1 2");
            t.traced(fib.ids);
            t.traced(parser.ids);
            Harness.Events e = new Harness.Events();
            e.describe(9, "java.lang.String", 3, "12f")
                    .enterValues(parseId, Harness.Events.none('N'), Harness.Events.object(9))
                    // A box for a declared int is an int; for a declared reference it stays a box.
                    .enterValues(fibId, Harness.Events.none('N'), Harness.Events.value('i', -3))
                    .exitValue(fibId, Harness.Events.value('j', 1L << 40))
                    .enterValues(digitId, Harness.Events.none('N'), Harness.Events.value('C', '2'))
                    .fieldWrite(41, Harness.Events.object(12), Harness.Events.dbl('d', 2.5))
                    .arrayWrite(42, Harness.Events.object(13), 7, Harness.Events.value('Z', 1))
                    .created(43, Harness.Events.object(14))
                    .exitValue(digitId, Harness.Events.value('I', 2))
                    .enterValues(digitId, Harness.Events.none('N'), Harness.Events.value('c', 'f'))
                    .exitThrowValue(digitId, Harness.Events.object(15))
                    .exitValue(parseId, Harness.Events.none('V'))
                    .enterValues(parseId, Harness.Events.object(16), Harness.Events.value('i', 5),
                            Harness.Events.dbl('F', 0.5), Harness.Events.none('N'));
            t.batch(3, "main", e.toBytes());
            t.end();
            t.send(c.port);
            a.close();
            Harness.check(c.finish() == 0, "the collector ends normally: " + c.err());
            Harness.check(c.err().isEmpty(), "nothing wrong: " + c.err());
            Matcher m = Pattern.compile("trace: (\\S+)\n").matcher(c.out());
            Harness.check(m.find(), "the trace's path");
            Path db = Path.of(m.group(1));
            List<String> rows = Harness.rows(db, "SELECT seq, kind, method, site, object, slot, vkind, vlong, vdouble,"
                    + " depth, frame FROM events ORDER BY seq");
            String p = "|" + parseId + "|";
            String f = "|" + fibId + "|";
            String d = "|" + digitId + "|";
            List<String> expected = List.of(
                    "0|1" + p + "null|null|null|null|null|null|1|null",
                    "1|5" + p + "null|null|0|L|9|null|1|0",
                    "2|1" + f + "null|null|null|null|null|null|2|0",
                    "3|5" + f + "null|null|0|I|-3|null|2|2",
                    "4|2" + f + "null|null|null|J|1099511627776|null|2|2",
                    "5|1" + d + "null|null|null|null|null|null|2|0",
                    "6|5" + d + "null|null|0|C|50|null|2|5",
                    // Sites unknown to the structure database: the writing method is the open call's.
                    "7|6" + d + "41|12|null|d|null|2.5|2|5",
                    "8|7" + d + "42|13|7|Z|1|null|2|5",
                    "9|8" + d + "43|14|null|null|null|null|2|5",
                    "10|2" + d + "null|null|null|I|2|null|2|5",
                    "11|1" + d + "null|null|null|null|null|null|2|0",
                    "12|5" + d + "null|null|0|C|102|null|2|11",
                    "13|3" + d + "null|15|null|null|null|null|2|11",
                    "14|2" + p + "null|null|null|V|null|null|1|0",
                    "15|1" + p + "null|16|null|null|null|null|1|null",
                    "16|5" + p + "null|null|0|i|5|null|1|15",
                    "17|5" + p + "null|null|1|F|null|0.5|1|15",
                    "18|5" + p + "null|null|2|N|null|null|1|15");
            for (int i = 0; i < Math.max(rows.size(), expected.size()); i++) {
                Harness.check(i < rows.size() && i < expected.size() && rows.get(i).equals(expected.get(i)),
                        "row " + i + ": expected " + (i < expected.size() ? expected.get(i) : "none") + ", got "
                                + (i < rows.size() ? rows.get(i) : "none"));
            }
            Harness.same(Harness.rows(db, "SELECT host, object, class, length, text FROM objects"),
                    List.of(a.hostId + "|9|java.lang.String|3|12f"), "the string described");
            Harness.same(Harness.rows(db, "SELECT jdk, vendor, vm, command, record FROM runs"),
                    List.of("17.0.9|Vendor|Some VM|demo.Main 1 2|state"), "what the runtime said of its VM");
            Harness.check(Harness.rows(db, "SELECT k.name, count(*) FROM events JOIN kinds k USING (kind)"
                    + " GROUP BY ALL").stream().sorted().toList().equals(List.of("array_write|1", "arg|7", "enter|5",
                    "exit|3", "exit_throw|1", "field_write|1", "new|1").stream().sorted().toList()),
                    "every kind named");
        }
    }

    /**
     * The collector stages rows in a few batches of columns that it fills again and again: the
     * values of a batch's earlier rows (a receiver, a result) do not come back in the rows of calls
     * that reuse it, and every row of a trace longer than the batches, and than DuckDB's vectors,
     * is there with its own values.
     */
    @Test
    void stagedBatchesReused() throws Exception {
        int withValues = 40_000;
        int plain = 100_000;
        try (Harness.CollectorProcess c = new Harness.CollectorProcess(jar, dir, "--record", "values")) {
            Harness.Agent a = Harness.Agent.connect(c.port, "reused");
            Harness.Trace t = new Harness.Trace(a.hostId, "reused");
            Harness.Events e = new Harness.Events();
            for (int i = 0; i < withValues; i++) {
                e.enterValues(5, Harness.Events.object(7)).exitValue(5, Harness.Events.value('I', i));
            }
            t.batch(1, "main", e.toBytes());
            e = new Harness.Events();
            e.clock = 1000 + 20L * withValues;
            // Now and then a result: the batches of these calls hold values again, in rows of their own.
            for (int i = 0; i < plain; i++) {
                if (i % 1000 == 999) e.enter(5).exitValue(5, Harness.Events.value('I', -1));
                else e.enter(5).exit(5);
            }
            t.batch(1, "main", e.toBytes());
            t.end();
            t.send(c.port);
            a.close();
            Harness.check(c.finish() == 0, "the collector ends normally: " + c.err());
            Matcher m = Pattern.compile("trace: (\\S+)\n").matcher(c.out());
            Harness.check(m.find(), "the trace's path");
            Path db = Path.of(m.group(1));
            long first = 2L * withValues;
            Harness.same(Harness.rows(db, "SELECT count(*), count(DISTINCT seq), max(seq) FROM events"),
                    List.of((first + 2L * plain) + "|" + (first + 2L * plain) + "|" + (first + 2L * plain - 1)),
                    "every row once");
            Harness.same(Harness.rows(db, "SELECT count(*) FILTER (kind = 1 AND object = 7),"
                    + " count(*) FILTER (kind = 2 AND vkind = 'I' AND vlong = (seq - 1) / 2),"
                    + " count(*) FILTER (object IS NOT NULL OR vkind IS NOT NULL OR vlong IS NOT NULL OR slot IS NOT NULL"
                    + " OR site IS NOT NULL OR field IS NOT NULL OR vdouble IS NOT NULL) FROM events WHERE seq < " + first),
                    List.of(withValues + "|" + withValues + "|" + first), "the rows with values keep theirs");
            Harness.same(Harness.rows(db, "SELECT count(*) FILTER (vkind = 'I' AND vlong = -1), count(*) FILTER (object"
                    + " IS NOT NULL OR vkind IS NOT NULL OR vlong IS NOT NULL OR slot IS NOT NULL OR site IS NOT NULL"
                    + " OR field IS NOT NULL OR vdouble IS NOT NULL) FROM events WHERE seq >= " + first),
                    List.of((plain / 1000) + "|" + (plain / 1000)), "the calls after them have none but their results");
        }
    }

    /**
     * Calls that repeat a path (a loop, a recursion) count in that path's node, and a call of the
     * same method at the same depth from another caller, another method from the same caller, or
     * another thread's group has a node of its own, in one batch and across a thread's batches.
     */
    @Test
    void repeatedPaths() throws Exception {
        try (Harness.CollectorProcess c = new Harness.CollectorProcess(jar, dir)) {
            Harness.Agent a = Harness.Agent.connect(c.port, "paths");
            Harness.Trace t = new Harness.Trace(a.hostId, "paths");
            Harness.Events first = new Harness.Events();
            first.enter(7).enter(8).exit(8).enter(8).exit(8).exit(7).enter(9).enter(8).exit(8).exit(9);
            t.batch(1, "main", first.toBytes());
            Harness.Events other = new Harness.Events();
            other.enter(7).enter(8).exit(8).exit(7);
            t.batch(2, "other", other.toBytes());
            Harness.Events again = new Harness.Events();
            again.clock = first.clock;
            again.enter(7).enter(8).exit(8).exit(7).enter(7).exit(7);
            t.batch(1, "main", again.toBytes());
            t.end();
            t.send(c.port);
            a.close();
            Harness.check(c.finish() == 0, "the collector ends normally: " + c.err());
            Matcher m = Pattern.compile("trace: (\\S+)\n").matcher(c.out());
            Harness.check(m.find(), "the trace's path");
            Harness.same(Harness.rows(Path.of(m.group(1)), "WITH RECURSIVE p(path, grp, chain, calls) AS ("
                    + " SELECT path, thread_group, '', calls FROM call_paths WHERE parent = 0 UNION ALL"
                    + " SELECT c.path, p.grp, p.chain || '>' || c.method, c.calls FROM call_paths c JOIN p ON c.parent = p.path)"
                    + " SELECT grp, chain, calls FROM p WHERE chain <> '' ORDER BY 1, 2"),
                    List.of("main|>7|3", "main|>7>8|3", "main|>9|1", "main|>9>8|1", "other|>7|1", "other|>7>8|1"),
                    "each path's calls");
        }
    }

    /**
     * Two VMs traced by one collector share its database, their rows told apart by host; each
     * summary names the same file, and its rows are committed before the summary is printed.
     */
    @Test
    void twoHosts() throws Exception {
        // The agents go first: their sessions wait for the traces.
        try (Harness.CollectorProcess c = new Harness.CollectorProcess(jar, dir,
                "--trace", dir.resolve("both.duckdb").toString())) {
            Harness.Agent first = Harness.Agent.connect(c.port, "first");
            Harness.Agent second = Harness.Agent.connect(c.port, "second");
            Harness.check(first.hostId != second.hostId, "hosts of their own");
            for (Harness.Agent a : List.of(first, second)) {
                Harness.Trace t = new Harness.Trace(a.hostId, a == first ? "first" : "second");
                Harness.Events e = new Harness.Events();
                for (int i = 0; i < (a == first ? 3 : 5); i++) e.enter(7).exit(7);
                t.batch(1, "main", e.toBytes());
                t.end();
                t.send(c.port);
                a.close();
            }
            Harness.check(c.finish() == 0, "the collector ends normally");
            String db = dir.resolve("both.duckdb").toAbsolutePath().toString();
            Harness.check(c.out().split("trace: " + Pattern.quote(db) + "\n", -1).length == 3,
                    "both summaries name the one file:\n" + c.out());
            Harness.same(Harness.rows(Path.of(db), "SELECT r.client, count(*), max(e.seq) FROM events e JOIN runs r"
                    + " USING (host) GROUP BY ALL ORDER BY 1"),
                    List.of("first|6|5", "second|10|9"), "each host's events, numbered on their own");
        }
    }

    /**
     * Garbage on the trace channel ends that connection with one line, and nothing else: the
     * collector serves on, and what came before the fault is in the database.
     */
    @Test
    void garbageTrace() throws Exception {
        byte[] huge = {'B', 0, 0, 0, 1, 0, 1, 'm', 0x7F, 0, 0, 0};
        byte[] unknownKind = batchOf(new byte[] {42, 0, 0, 0, 1});
        byte[] badTag = batchOf(concat(new byte[] {6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, new byte[] {'Q'}));
        byte[] receiverNotObject = batchOf(concat(new byte[] {5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1},
                Harness.Events.value('I', 3)));
        Object[][] cases = {
            {huge, "impossible batch length 2130706432"},
            {new byte[] {'X'}, "unknown frame type 88 after"},
            {unknownKind, "unknown event kind 42 in a batch of thread m"},
            {batchOf(new byte[] {1, 0, 0, 0, 1, 0, 0, 0}), "an event cut short in a batch of thread m"},
            {batchOf(new byte[] {2, 0, 0}), "an event cut short in a batch of thread m"},
            {badTag, "unknown value tag 'Q' in a batch of thread m"},
            {receiverNotObject, "a value tagged 'I' where an object was due in a batch of thread m"},
            {new byte[] {'T', (byte) 0xFF, (byte) 0xFF, (byte) 0xFF, (byte) 0xFF}, "negative traced-method count -1"},
        };
        try (Harness.CollectorProcess c = new Harness.CollectorProcess(jar, dir)) {
            int n = 0;
            for (Object[] k : cases) {
                n++;
                Harness.Agent a = Harness.Agent.connect(c.port, "g" + n);
                Harness.Trace t = new Harness.Trace(a.hostId, "g" + n);
                t.batch(1, "m", new Harness.Events().enter(3).toBytes());
                t.bytes.write((byte[]) k[0]);
                t.send(c.port);
                a.close();
                String line = "zev-collector: trace of g" + n + " (host " + a.hostId + "): " + k[1];
                c.awaitErr(line);
            }
            // A channel reset by its peer (a VM killed, say) is a fault too, not an end.
            Harness.Agent reset = Harness.Agent.connect(c.port, "reset");
            try (Socket s = new Socket("127.0.0.1", c.port)) {
                Harness.Trace t = new Harness.Trace(s.getOutputStream(), reset.hostId, "reset", 2);
                t.batch(1, "m", new Harness.Events().enter(3).toBytes());
                t.out.flush();
                // Once the collector has the batch (its database has the host's rows, unread here),
                // a reset: the close sends RST.
                Thread.sleep(300);
                s.setSoLinger(true, 0);
            }
            reset.close();
            c.awaitErr("zev-collector: trace of reset (host " + reset.hostId + "): the trace channel failed after");
            // The runtime of another version is refused at once.
            new Harness.Trace(99, "old", 1).send(c.port);
            c.awaitErr("unknown trace version 1; connection closed");
            Harness.check(c.finish() == 0, "the collector ends normally");
            String[] lines = c.err().split("\n");
            Harness.check(lines.length == cases.length + 2, "one line per fault:\n" + c.err());
            Matcher m = Pattern.compile("trace: (\\S+)\n").matcher(c.out());
            Harness.check(m.find(), "the trace's path");
            Harness.same(Harness.rows(Path.of(m.group(1)), "SELECT count(*), count(DISTINCT host) FROM events"
                    + " WHERE kind = 1 AND seq = 0"), List.of((cases.length + 1) + "|" + (cases.length + 1)),
                    "each host's event before its fault");
            Harness.same(Harness.rows(Path.of(m.group(1)), "SELECT DISTINCT ending FROM runs"), List.of("cut"),
                    "every run cut");
        }
    }

    /**
     * A collector killed (SIGKILL) in the middle of a trace leaves a database that opens, with
     * every event it had committed: it commits what has waited a second even while the trace
     * channel is silent. The file says what it holds: the run as known so far (its VM, the
     * agent's classes, cut), every thread that had come (with its count once it ended), and its
     * summary agrees.
     */
    @Test
    void killedMidTrace() throws Exception {
        Path db = dir.resolve("killed.duckdb");
        try (Harness.CollectorProcess c = new Harness.CollectorProcess(jar, dir, "--trace", db.toString())) {
            Harness.Agent a = Harness.Agent.connect(c.port, "killed");
            byte[] fib = Harness.classBytes("demo/Fib");
            a.register("demo/Registered", fib);
            Harness.check(a.request("demo/Fib", fib).length > 0, "Fib instrumented");
            // The database exists once an agent has connected: its log holds the tables, then the classes.
            Path wal = Path.of(db + ".wal");
            long tables = committed(wal, 0);
            try (Socket s = new Socket("127.0.0.1", c.port)) {
                Harness.Trace t = new Harness.Trace(s.getOutputStream(), a.hostId, "killed", 2);
                t.info("command", "app.Main");
                t.info("java.version", "17.0.9");
                Harness.Events e = new Harness.Events();
                for (int i = 0; i < 500; i++) e.enter(3).enter(4).exit(4);
                t.batch(1, "main", e.toBytes());
                t.batch(2, "worker-1", new Harness.Events().enter(3).enter(4).exit(4).toBytes());
                t.threadDone(2);
                t.out.flush();
                // The commit writes the database's log; then the collector dies, the channel still open.
                committed(wal, tables);
                c.process.destroyForcibly().waitFor();
            }
            a.close();
        }
        Harness.same(Harness.rows(db, "SELECT client, jdk, command, record, started IS NOT NULL, ended, ending,"
                + " problem IS NOT NULL, registered, instrumented, events FROM runs"),
                List.of("killed|17.0.9|app.Main|calls|true|null|cut|true|1|1|1503"), "the run as known, cut");
        Harness.same(Harness.rows(db, "SELECT thread, name, events FROM threads ORDER BY thread"),
                List.of("1|main|null", "2|worker-1|3"), "each thread from its first batch, counted once it ended");
        Harness.same(Harness.rows(db, "SELECT thread, count(*), max(seq), max(depth) FROM events GROUP BY thread"
                + " ORDER BY thread"), List.of("1|1500|1499|501", "2|3|2|2"), "every event committed");
        Process p = new ProcessBuilder(Path.of(System.getProperty("java.home"), "bin", "java").toString(), "-cp",
                jar.toString(), "zev.query.Main", "summary", db.toString()).redirectErrorStream(true).start();
        String summary = new String(p.getInputStream().readAllBytes(), java.nio.charset.StandardCharsets.UTF_8);
        Harness.check(p.waitFor() == 0, "the summary of the killed file:\n" + summary);
        Harness.contains(summary, "== zev summary: killed (host 1) ==\nclasses registered:                 1\n"
                + "classes instrumented in this run:   1\n", "the agent's classes, matched");
        Harness.contains(summary, "threads traced: 2, events: 1503\n", "the threads and events of the file");
        Harness.contains(summary, "trace channel: the collector stopped before the trace ended; the file holds"
                + " what it had committed\n", "the trace said to be cut");
        Harness.check(!summary.contains("no agent connection") && !summary.contains("trace: none"),
                "nothing the file contradicts:\n" + summary);
    }

    /**
     * A trace that comes far faster than the database takes it in goes through the spool's files
     * (bounds of a few chunks here) and keeps its order; a peer gone in the middle of a frame
     * after that backlog is said as it is without a spool, with the byte count where the frame
     * was cut, once every event before it is in. No spool file is left.
     */
    @Test
    void spooledTrace() throws Exception {
        int batches = 100;
        int callsPerBatch = 2500;
        List<String> small = List.of("-Dzev.spool.memory=65536", "-Dzev.spool.chunk=16384",
                "-Dzev.spool.segment=131072", "-Dzev.spool.reserve=0");
        try (Harness.CollectorProcess c = new Harness.CollectorProcess(small, jar, dir)) {
            Harness.Agent a = Harness.Agent.connect(c.port, "spooled");
            Harness.Trace t = new Harness.Trace(a.hostId, "spooled");
            Harness.Events e = new Harness.Events();
            for (int b = 0; b < batches; b++) {
                for (int i = 0; i < callsPerBatch; i++) e.enter(3).enter(4).exit(4).exit(3);
                t.batch(1, "main", e.toBytes());
                long clock = e.clock;
                e = new Harness.Events();
                e.clock = clock;
            }
            // A batch whose events end before its length does.
            t.out.writeByte('B');
            t.out.writeInt(1);
            Harness.utf(t.out, "main");
            t.out.writeInt(1000);
            t.out.write(new byte[300]);
            t.out.flush();
            int sent = t.bytes.size();
            t.send(c.port);
            a.close();
            // The backlog is in files while the database takes it in (the collector's descriptors show them).
            Path fds = Path.of("/proc", String.valueOf(c.process.pid()), "fd");
            boolean inFiles = false;
            long deadline = System.nanoTime() + java.util.concurrent.TimeUnit.SECONDS.toNanos(60);
            while (!inFiles && !c.err().contains("inside a frame")) {
                Harness.check(System.nanoTime() < deadline && c.process.isAlive(), "the collector at work: " + c.err());
                Thread.sleep(1);
                try (var open = Files.list(fds)) {
                    for (Path fd : (Iterable<Path>) open::iterator) {
                        try {
                            inFiles |= Files.readSymbolicLink(fd).toString().contains("/.zev-spool-");
                        } catch (java.io.IOException closed) {
                            // closed meanwhile
                        }
                    }
                }
            }
            Harness.check(inFiles, "the backlog went through the spool's files");
            c.awaitErr("zev-collector: trace of spooled (host " + a.hostId + "): the trace ended inside a frame"
                    + " (after " + sent + " bytes)\n");
            Harness.check(c.finish() == 0, "the collector ends normally");
            Harness.check(c.err().split("\n").length == 1, "one line: " + c.err());
            Matcher m = Pattern.compile("trace: (\\S+)\n").matcher(c.out());
            Harness.check(m.find(), "the trace's path");
            long events = 4L * batches * callsPerBatch;
            // The events clock runs on from batch to batch: a byte out of place would show in seq or time.
            Harness.same(Harness.rows(Path.of(m.group(1)), "SELECT count(*), max(seq), count(*) FILTER (time <> 1010"
                    + " + 10 * seq), count(*) FILTER (depth <> CASE seq % 4 WHEN 0 THEN 1 WHEN 3 THEN 1 ELSE 2 END)"
                    + " FROM events"), List.of(events + "|" + (events - 1) + "|0|0"), "every event, in order");
            try (var files = Files.walk(dir)) {
                List<String> spool = files.map(Path::toString).filter(f -> f.contains(".zev-spool")).toList();
                Harness.check(spool.isEmpty(), "no spool file left: " + spool);
            }
        }
    }

    /**
     * A collector stopped by SIGTERM or SIGINT while a VM still traces (its agent connected, its
     * trace channel open, a backlog in the spool's files) takes in every event the channel had
     * sent, keeps the trace as cut by the stop (its calls still open closed, its call tree
     * written), says so in one line and no summary, and exits with the shell's status for the
     * signal. A second signal ends it at once, with what it had committed.
     */
    @Test
    void stoppedBySignal() throws Exception {
        String first = "zev-collector: SIG%s: stopping; what has arrived goes into the trace database, the traces"
                + " not ended are kept as cut (a second signal stops at once)\n";
        String second = "zev-collector: second signal: stopped at once; the trace database keeps what it had"
                + " committed\n";
        // "ended": the VM has ended (its trace's end frame is in the backlog, its agent gone).
        for (String[] c : new String[][] {{"TERM", "143", "once"}, {"INT", "130", "once"}, {"TERM", "143", "twice"},
                {"TERM", "143", "ended"}}) {
            String signal = c[0];
            boolean twice = c[2].equals("twice");
            boolean ended = c[2].equals("ended");
            String what = "SIG" + signal + " " + c[2] + ": ";
            Path each = Files.createDirectory(dir.resolve(signal + "-" + c[2]));
            Path db = each.resolve("stopped.duckdb");
            // One lane: the backlog must outlast the sending however the machine's load falls.
            List<String> small = List.of("-Dzev.spool.memory=65536", "-Dzev.spool.chunk=16384",
                    "-Dzev.spool.segment=131072", "-Dzev.spool.reserve=0", "-Dzev.db.lanes=1",
                    "-Dzev.db.backlogLanes=1");
            int batches = 600;
            int callsPerBatch = 2500;
            try (Harness.CollectorProcess p = new Harness.CollectorProcess(small, jar, each, "--trace", db.toString());
                    Socket channel = new Socket("127.0.0.1", p.port)) {
                Harness.Agent a = Harness.Agent.connect(p.port, "stopped");
                byte[] fib = Harness.classBytes("demo/Fib");
                int[] ids = a.request("demo/Fib", fib).ids;
                Harness.check(ids.length >= 2, what + "Fib instrumented");
                // One batch made once and sent again and again, at once: the collector reads it far
                // faster than it stores it.
                Harness.Trace t = new Harness.Trace(a.hostId, "stopped");
                t.info("command", "app.Main");
                t.traced(ids);
                Harness.Events e = new Harness.Events();
                for (int i = 0; i < callsPerBatch; i++) e.enter(ids[0]).enter(ids[1]).exit(ids[1]).exit(ids[0]);
                byte[] batch = batchOf(e.toBytes());
                java.io.OutputStream out = channel.getOutputStream();
                out.write(t.bytes.toByteArray());
                for (int b = 0; b < batches; b++) out.write(batch);
                // A thread with calls still open when the signal comes.
                t = new Harness.Trace(a.hostId, "stopped");
                int header = t.bytes.size();
                t.batch(2, "worker-1", new Harness.Events().enter(ids[0]).enter(ids[1]).toBytes());
                t.out.flush();
                if (ended) t.end();
                t.out.flush();
                out.write(java.util.Arrays.copyOfRange(t.bytes.toByteArray(), header, t.bytes.size()));
                out.flush();
                if (ended) {
                    channel.shutdownOutput();
                    a.close();
                }
                // The collector has read all of it (the socket's queues are empty) and is still
                // taking the backlog in from its spool's files.
                awaitRead(p.port, channel.getLocalPort());
                Harness.check(spooling(p.process.pid()), what + "a backlog in the spool's files at the signal");
                signal(p.process.pid(), signal);
                if (twice) {
                    p.awaitErr("stopping");
                    signal(p.process.pid(), signal);
                }
                Harness.check(p.process.waitFor(120, java.util.concurrent.TimeUnit.SECONDS), what + "it ends");
                Harness.same(List.of(String.valueOf(p.process.exitValue())), List.of(c[1]), what + "the status");
                Thread.sleep(200);  // the readers of its output catch up
                Harness.same(List.of(p.err()), List.of(String.format(first, signal) + (twice ? second : "")),
                        what + "stderr");
                Harness.check(!p.out().contains("== zev summary"), what + "no summary: " + p.out());
                if (!ended) Harness.check(a.in.read() == -1, what + "the agent's connection ended");
                a.close();
            }
            List<String> runs = Harness.rows(db, "SELECT ending, problem, ended IS NOT NULL FROM runs");
            if (twice) {
                Harness.same(runs.size() == 1 ? List.of(runs.get(0).split("\\|")[0]) : runs, List.of("cut"),
                        what + "the committed run");
                continue;
            }
            Harness.same(runs, List.of(ended ? "exit|null|true" : "cut|the collector was stopped by SIG" + signal
                    + " before the trace ended; the file holds what had arrived until then|true"),
                    what + (ended ? "the run, whole" : "the run, cut by the stop"));
            long events = 4L * batches * callsPerBatch;
            Harness.same(Harness.rows(db, "SELECT thread, count(*), max(seq), threads.events FROM events JOIN threads"
                    + " USING (host, thread) GROUP BY thread, threads.events ORDER BY thread"),
                    List.of("1|" + events + "|" + (events - 1) + "|" + events, "2|2|1|2"),
                    what + "every event sent, each thread counted");
            Harness.same(Harness.rows(db, "SELECT m.name, sum(calls) FROM call_paths JOIN methods m USING (method)"
                    + " GROUP BY m.name ORDER BY m.name"), List.of("<init>|" + (batches * callsPerBatch + 1),
                    "fib|" + (batches * callsPerBatch + 1)), what + "the call tree, the open calls in it");
        }
    }

    private static void signal(long pid, String name) throws Exception {
        Process kill = new ProcessBuilder("kill", "-s", name, String.valueOf(pid)).inheritIO().start();
        Harness.check(kill.waitFor() == 0, "kill -s " + name + " " + pid);
    }

    /** Waits until the loopback connection between the ports has no byte in its queues. */
    private static void awaitRead(int server, int client) throws Exception {
        String a = String.format(":%04X", server);
        String b = String.format(":%04X", client);
        long deadline = System.nanoTime() + java.util.concurrent.TimeUnit.SECONDS.toNanos(60);
        while (true) {
            boolean seen = false;
            boolean empty = true;
            List<String> lines = new ArrayList<>(Files.readAllLines(Path.of("/proc/net/tcp")));
            // Java's sockets are IPv6 ones where the machine has IPv6, listed there.
            if (Files.exists(Path.of("/proc/net/tcp6"))) lines.addAll(Files.readAllLines(Path.of("/proc/net/tcp6")));
            for (String line : lines) {
                String[] f = line.trim().split("\\s+");
                if (f.length < 5 || !(f[1].endsWith(a) && f[2].endsWith(b) || f[1].endsWith(b) && f[2].endsWith(a))) {
                    continue;
                }
                seen = true;
                empty &= f[4].equals("00000000:00000000");
            }
            Harness.check(seen, "the connection " + server + "-" + client + " in /proc/net/tcp*");
            if (empty) return;
            Harness.check(System.nanoTime() < deadline, "the collector read the channel within 60 s");
            Thread.sleep(1);
        }
    }

    /** Whether the process holds a spool file open. */
    private static boolean spooling(long pid) throws Exception {
        try (var open = Files.list(Path.of("/proc", String.valueOf(pid), "fd"))) {
            for (Path fd : (Iterable<Path>) open::iterator) {
                try {
                    if (Files.readSymbolicLink(fd).toString().contains("/.zev-spool-")) return true;
                } catch (java.io.IOException closed) {
                    // closed meanwhile
                }
            }
        }
        return false;
    }

    /**
     * Waits until the database's log has grown past the size and then stayed so for longer than
     * staged rows wait for their commit; returns its size.
     */
    private static long committed(Path wal, long past) throws Exception {
        long deadline = System.nanoTime() + java.util.concurrent.TimeUnit.SECONDS.toNanos(60);
        long size = past;
        long steadySince = System.nanoTime();
        while (size <= past || System.nanoTime() - steadySince < 1_500_000_000L) {
            Harness.check(System.nanoTime() < deadline, "no commit within 60 s");
            Thread.sleep(20);
            long now = Files.exists(wal) ? Files.size(wal) : 0;
            if (now != size) {
                size = now;
                steadySince = System.nanoTime();
            }
        }
        return size;
    }

    private static byte[] batchOf(byte[] events) throws java.io.IOException {
        java.io.ByteArrayOutputStream b = new java.io.ByteArrayOutputStream();
        DataOutputStream d = new DataOutputStream(b);
        d.writeByte('B');
        d.writeInt(1);
        Harness.utf(d, "m");
        d.writeInt(events.length);
        d.write(events);
        return b.toByteArray();
    }

    private static byte[] concat(byte[] a, byte[] b) {
        byte[] c = java.util.Arrays.copyOf(a, a.length + b.length);
        System.arraycopy(b, 0, c, a.length, b.length);
        return c;
    }

    /**
     * The collector's memory stays flat however long the trace: millions of events with call
     * paths ever new go through a collector with a small heap, and every event is in the
     * database, every call counted, while the call tree keeps to its bound.
     */
    @Test
    void memoryFlat() throws Exception {
        int calls = 1_500_000;
        // 96 MiB: the call tree's arrays at its bound are G1 humongous objects, each taking whole
        // regions, so a 64 MiB heap with about 33 MiB live could run out of regions now and then.
        try (Harness.CollectorProcess c = new Harness.CollectorProcess(List.of("-Xmx96m"), jar, dir)) {
            Harness.Agent a = Harness.Agent.connect(c.port, "long");
            try (Socket s = new Socket("127.0.0.1", c.port)) {
                Harness.Trace t = new Harness.Trace(s.getOutputStream(), a.hostId, "long", 2);
                Harness.Events e = new Harness.Events();
                for (int i = 0; i < calls; i++) {
                    // Caller and callee pairs never seen before: one new call path per call.
                    e.enter(1 + i % 1000).enter(1001 + i / 1000).exit(1001 + i / 1000).exit(1 + i % 1000);
                    if (e.bytes.size() > 60000) {
                        t.batch(1, "main", e.toBytes());
                        e = new Harness.Events();
                        e.clock = 1000 + 10L * 4 * (i + 1);
                    }
                }
                t.batch(1, "main", e.toBytes());
                t.end();
                t.out.flush();
            }
            a.close();
            Harness.check(c.finish() == 0, "the collector ends normally: " + c.err());
            Harness.check(c.err().isEmpty(), "nothing wrong: " + c.err());
            String out = c.out();
            Harness.contains(out, "threads traced: 1, events: " + (4L * calls) + "\n", "every event counted");
            Harness.contains(out, " calls past the ", "call paths past the bound folded");
            Matcher m = Pattern.compile("trace: (\\S+)\n").matcher(out);
            Harness.check(m.find(), "the trace's path");
            Harness.same(Harness.rows(Path.of(m.group(1)), "SELECT count(*), count(*) FILTER (kind = 1),"
                    + " max(seq), max(depth) FROM events"), List.of((4L * calls) + "|" + (2L * calls) + "|"
                    + (4L * calls - 1) + "|2"), "every event in the database");
            Harness.same(Harness.rows(Path.of(m.group(1)), "SELECT count(*) <= 131072, sum(calls) FILTER"
                    + " (parent <> 0) < " + (2L * calls) + " FROM call_paths"),
                    List.of("true|true"), "the call paths keep to their bound");
        }
    }

    /**
     * A class left alone is shown with its reason also when a later run loads it from the agent's
     * cache: that run only reports the id of its decline record, which the database keeps.
     */
    @Test
    void declinedClassFromTheCache() throws Exception {
        byte[] stage = Harness.classBytes("demo/Stage");
        byte[] fib = Harness.classBytes("demo/Fib");
        Path db = dir.resolve("db");
        int record;
        int[] fibIds;
        String unchanged = "classes left unchanged:             1  (no method with code: 1)\n";
        try (Harness.CollectorProcess c = new Harness.CollectorProcess(jar, dir, "--db", db.toString())) {
            Harness.Agent a = Harness.Agent.connect(c.port, "cold");
            Harness.Reply declined = a.request("demo/Stage", stage);
            fibIds = a.request("demo/Fib", fib).ids;
            Harness.check(declined.ids.length == 1, "one decline record id");
            record = declined.ids[0];
            Harness.Reply again = a.request("demo/Stage", stage);
            Harness.check(again.ids.length == 1 && again.ids[0] == record, "the same class keeps its record");
            // The agent registers every id of a reply, the decline record's among them.
            Harness.Trace t = new Harness.Trace(a.hostId, "cold");
            t.traced(record);
            t.traced(fibIds);
            t.end();
            t.send(c.port);
            a.close();
            Harness.check(c.finish() == 0, "the collector ends normally");
            Harness.contains(c.out(), "classes left unchanged:             2  (no method with code: 2)\n",
                    "both requests are counted");
            Harness.contains(c.out(), "traced methods reported:            2  (this run's classes: 2;"
                    + " from the agent's cache: 0, in 0 classes)", "the record is no traced method");
        }
        Path warm = Files.createDirectories(dir.resolve("warm"));
        try (Harness.CollectorProcess c = new Harness.CollectorProcess(jar, warm, "--db", db.toString())) {
            // Served from the agent's cache: no request, only the ids of the cached classes.
            Harness.Agent a = Harness.Agent.connect(c.port, "warm");
            Harness.Trace t = new Harness.Trace(a.hostId, "warm");
            t.traced(record);
            t.traced(fibIds);
            t.end();
            t.send(c.port);
            a.close();
            Harness.check(c.finish() == 0, "the collector ends normally");
            Harness.contains(c.out(), unchanged, "the reason comes from the database");
            Harness.contains(c.out(), "traced methods reported:            2  (this run's classes: 0;"
                    + " from the agent's cache: 2, in 1 classes)", "the record is no cached method");
            // Whether a method is static comes from the database too; a decline record is no method.
            Matcher trace = Pattern.compile("trace: (\\S+)\n").matcher(c.out());
            Harness.check(trace.find(), "the trace's path is printed");
            Harness.same(Harness.rows(Path.of(trace.group(1)), "SELECT name, static FROM methods ORDER BY name"),
                    List.of("<declined>|null", "<init>|false", "fib|true"), "static, as the class file says");
        }
        // A reason with a line break or a tab is kept on its one line of the database.
        Class<?> dbClass = Class.forName("zev.collector.StructureDb");
        Method open = dbClass.getDeclaredMethod("open", Path.class);
        Method declinedFor = dbClass.getDeclaredMethod("declined", String.class, String.class, String.class);
        open.setAccessible(true);
        declinedFor.setAccessible(true);
        Path other = dir.resolve("other");
        Object store = open.invoke(null, other);
        declinedFor.invoke(store, "demo/Odd", "digest", "unreadable class file (bad\n\tbytes)");
        List<String> lines = Files.readAllLines(other.resolve("structure.db"));
        Harness.check(lines.size() == 2 && lines.get(1).split("\t", -1).length == 8,
                "one entry of eight fields: " + lines);
        Harness.contains(lines.get(1), "unreadable class file (bad  bytes)", "the reason, flattened");
    }

    private static boolean contains(int[] ids, int id) {
        for (int i : ids) if (i == id) return true;
        return false;
    }

    /**
     * What the runtime adds to a trace: threads that ended (their open frames close there), lost
     * events by reason (added up), a halt; and threads that differ only in a trailing number fold
     * into one root and one name in the reports.
     */
    @Test
    void runtimeFrames() throws Exception {
        try (Harness.CollectorProcess c = new Harness.CollectorProcess(jar, dir)) {
            Harness.Agent a = Harness.Agent.connect(c.port, "pooled");
            Harness.Reply fib = a.request("demo/Fib", Harness.classBytes("demo/Fib"));
            int fibId = idOf(fib, "fib");
            Harness.Trace t = new Harness.Trace(a.hostId, "pooled");
            t.traced(fib.ids);
            t.batch(1, "main", new Harness.Events().enter(fibId).exit(fibId).toBytes());
            for (int i = 1; i <= 3; i++) {
                Harness.Events e = new Harness.Events().enter(fibId);
                if (i == 2) {
                    e.exception("fib", "(I)J", "Ldemo/Fib;", 1, "java.lang.IllegalStateException", "x");
                }
                e.exit(fibId);
                // Thread 3 ends inside fib: the frame it left open is closed when it is done.
                if (i == 3) e.enter(fibId);
                t.batch(i + 1, "pool-1-thread-" + i, e.toBytes());
                t.threadDone(i + 1);
            }
            // A new thread after the others ended, with a thread id of its own.
            t.batch(5, "pool-1-thread-4", new Harness.Events().enter(fibId).exit(fibId).toBytes());
            t.lost("the collector fell behind", 5);
            t.lost("out of memory in the runtime", 2);
            t.lost("the collector fell behind", 3);
            t.halt();
            t.end();
            t.send(c.port);
            a.close();

            Harness.check(c.finish() == 0, "the collector ends normally");
            String out = c.out();
            Harness.contains(out, "threads traced: 5, events: 12\n", "every thread once, ended or not");
            Harness.contains(out, "threads by name: pool-1-thread-* 4, main 1\n", "folded by the trailing number");
            Harness.contains(out, "         6  demo.Fib.fib(int)\n", "calls of every thread");
            Harness.contains(out, "         6  Fib.fib\n", "one call path for the pool threads and main");
            Harness.contains(out, "events lost: 10  (the collector fell behind: 8; out of memory in the runtime: 2)\n",
                    "lost events added up by reason");
            Harness.contains(out, "run ended by Runtime.halt: the exit hooks did not run; the trace has what the"
                    + " runtime sent\n", "the halt said");
            Harness.contains(out, "thread pool-1-thread-2, path Fib.fib\n", "the one thread that threw, by its name");
            Harness.check(!out.contains("trace channel: "), "a complete trace:\n" + out);
            Matcher m = Pattern.compile("html:  (\\S+)\n").matcher(out);
            Harness.check(m.find(), "html path printed");
            String html = Files.readString(Path.of(m.group(1)));
            Harness.contains(html, "{\"n\":\"pool-1-thread-* (4 threads)\",\"c\":4,", "one root for the pool");
            Harness.contains(html, "{\"n\":\"main\",\"c\":1,", "main's root keeps its name");
        }
    }

    /**
     * The exceptions table keeps to --top like the other tables, the most frequent groups first:
     * a program that throws a million exceptions with distinct messages gets a summary of a
     * few lines, not one group each.
     */
    @Test
    void exceptionGroupsKeepToTop() throws Exception {
        try (Harness.CollectorProcess c = new Harness.CollectorProcess(jar, dir, "--top", "2")) {
            Harness.Agent a = Harness.Agent.connect(c.port, "thrower");
            Harness.Reply fib = a.request("demo/Fib", Harness.classBytes("demo/Fib"));
            int fibId = idOf(fib, "fib");
            Harness.Trace t = new Harness.Trace(a.hostId, "thrower");
            t.traced(fib.ids);
            Harness.Events e = new Harness.Events().enter(fibId);
            for (String message : new String[] {"a", "b", "c", "b", "d", "c", "b"}) {
                e.exception("fib", "(I)J", "Ldemo/Fib;", 1, "java.lang.IllegalStateException", message);
            }
            t.batch(1, "main", e.exit(fibId).toBytes());
            t.end();
            t.send(c.port);
            a.close();
            Harness.check(c.finish() == 0, "the collector ends normally");
            String out = c.out();
            Harness.contains(out, "exceptions in traced methods: 7\n"
                    + "         3  java.lang.IllegalStateException: b\n", "the most frequent group first");
            int b = out.indexOf("IllegalStateException: b\n");
            int cAt = out.indexOf("IllegalStateException: c\n");
            Harness.check(b >= 0 && cAt > b, "then the next most frequent:\n" + out);
            Harness.contains(out, "            (2 more)\n", "the rest counted, not listed");
            Harness.check(!out.contains("IllegalStateException: a\n") && !out.contains("IllegalStateException: d\n"),
                    "groups past --top are not listed:\n" + out);
        }
    }

    /** The runtime takes the collector port as the agent does: a number, or a tcp service's name. */
    @Test
    void runtimePort() throws Exception {
        Path services = dir.resolve("services");
        Files.writeString(services, String.join("\n",
                "# name port/protocol aliases",
                "bbs\t\t7000/tcp",
                "afs3-fileserver 7000/udp",
                "zev-one 4711/tcp zone zev-alias # an alias too",
                "udp-only 5000/udp",
                "broken notaport/tcp",
                "toobig 70000/tcp",
                ""));
        java.lang.reflect.Method port = Class.forName("java.zev.io.TraceChannel")
                .getDeclaredMethod("port", String.class, String.class);
        port.setAccessible(true);
        Object[][] cases = {
            {"7000", 7000}, {" 42 ", 42}, {"0", 0}, {"65535", 65535}, {"65536", -1}, {"123456", -1},
            {"bbs", 7000}, {"zev-one", 4711}, {"zev-alias", 4711}, {"zone", 4711},
            {"afs3-fileserver", -1}, {"udp-only", -1}, {"broken", -1}, {"toobig", -1}, {"nosuch", -1},
            {"", -1}, {"-1", -1}, {"7000/tcp", -1},
        };
        for (Object[] c : cases) {
            int got = (Integer) port.invoke(null, c[0], services.toString());
            Harness.check(got == (Integer) c[1], "port '" + c[0] + "': " + c[1] + ", got " + got);
        }
        int none = (Integer) port.invoke(null, "bbs", dir.resolve("absent").toString());
        Harness.check(none == -1, "no services file: names resolve to nothing, got " + none);
    }

    /** Ids survive a restart on the same database; a new database has a new id and new ids. */
    @Test
    void database() throws Exception {
        byte[] fib = Harness.classBytes("demo/Fib");
        Path db = dir.resolve("db");
        String firstId;
        int[] firstIds;
        try (Harness.CollectorProcess c = new Harness.CollectorProcess(jar, dir, "--db", db.toString())) {
            try (Harness.Agent a = Harness.Agent.connect(c.port, "one")) {
                firstId = a.dbId;
                firstIds = a.request("demo/Fib", fib).ids;
                a.request("demo/Parser", Harness.classBytes("demo/Parser"));
            }
        }
        Path again = Files.createDirectories(dir.resolve("again"));
        try (Harness.CollectorProcess c = new Harness.CollectorProcess(jar, again, "--db", db.toString())) {
            try (Harness.Agent a = Harness.Agent.connect(c.port, "two")) {
                Harness.check(a.dbId.equals(firstId), "the same database keeps its id");
                int[] ids = a.request("demo/Fib", fib).ids;
                Harness.check(ids[0] == firstIds[0] && ids[1] == firstIds[1], "and its ids");
                int[] other = a.request("demo/Tally", Harness.classBytes("demo/Tally")).ids;
                for (int id : other) {
                    Harness.check(id > Math.max(firstIds[0], firstIds[1]), "a new class gets fresh ids");
                }
            }
        }
        Path fresh = Files.createDirectories(dir.resolve("fresh"));
        try (Harness.CollectorProcess c = new Harness.CollectorProcess(jar, fresh)) {
            try (Harness.Agent a = Harness.Agent.connect(c.port, "three")) {
                Harness.check(!a.dbId.equals(firstId), "a new database has a new id, so a new cache prefix");
            }
        }
        sameClassFromTwoAgentsAtOnce(dir.resolve("race"));
        twoCollectorsWritingInTurn(dir.resolve("turns"));
        lineCutShortByACrash(dir.resolve("cut"));
        // A damaged database is refused with one line.
        Path bad = dir.resolve("bad");
        Files.createDirectories(bad);
        Files.writeString(bad.resolve("structure.db"), "something else\n");
        Process p = new ProcessBuilder(Harness.CollectorProcess.javaBin(), "-jar", jar.toString(), "--db",
                bad.toString()).redirectErrorStream(true).start();
        String text = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        Harness.check(p.waitFor() == 1, "exit status 1 for a damaged database");
        Harness.check(text.equals("zev-collector: not a structure database: " + bad.resolve("structure.db") + "\n"),
                "one line: " + text);
    }

    /** A structure database opened through the collector's package-private methods. */
    private static final class Db {
        private static final Method OPEN, METHOD_FOR, STORE, METHOD;
        static {
            try {
                Class<?> db = Class.forName("zev.collector.StructureDb");
                OPEN = db.getDeclaredMethod("open", Path.class);
                METHOD_FOR = db.getDeclaredMethod("methodFor", String.class, String.class, String.class,
                        String.class);
                STORE = db.getDeclaredMethod("store", String.class, List.class);
                METHOD = db.getDeclaredMethod("method", int.class);
                for (Method m : new Method[] {OPEN, METHOD_FOR, STORE, METHOD}) m.setAccessible(true);
            } catch (ReflectiveOperationException e) {
                throw new ExceptionInInitializerError(e);
            }
        }
        private final Object db;

        Db(Path dir) throws Exception {
            db = OPEN.invoke(null, dir);
        }

        Object methodFor(String className, String digest, String name, String desc) throws Exception {
            return METHOD_FOR.invoke(db, className, digest, name, desc);
        }

        void store(String digest, Object method) throws Exception {
            STORE.invoke(db, digest, List.of(method));
        }

        Object method(int id) throws Exception {
            return METHOD.invoke(db, id);
        }
    }

    /**
     * Two agents instrumenting the same class at the same moment both miss in the database and
     * get ids of their own: every one of those ids must still name its method. Played on the
     * database itself, since the timing cannot be forced through the wire.
     */
    static void sameClassFromTwoAgentsAtOnce(Path dir) throws Exception {
        Db db = new Db(dir);
        Object first = db.methodFor("demo/Fib", "digest", "fib", "(I)I");
        Object second = db.methodFor("demo/Fib", "digest", "fib", "(I)I");
        db.store("digest", first);
        db.store("digest", second);
        java.lang.reflect.Field id = first.getClass().getDeclaredField("id");
        java.lang.reflect.Field name = first.getClass().getDeclaredField("name");
        id.setAccessible(true);
        name.setAccessible(true);
        for (Object m : new Object[] {first, second}) {
            Object known = db.method(id.getInt(m));
            Harness.check(known != null && "fib".equals(name.get(known)),
                    "id " + id.getInt(m) + " of a racing instrumentation names its method");
        }
    }

    /**
     * Two collectors open on one database, storing in turn (each keeps the files open): each
     * store lands after the other's, so a third reader finds every id with its own method, and
     * no id was given out twice.
     */
    static void twoCollectorsWritingInTurn(Path dir) throws Exception {
        Db[] writers = {new Db(dir), new Db(dir)};
        List<Object> stored = new ArrayList<>();
        for (int i = 0; i < 6; i++) {
            Db w = writers[i % 2];
            Object m = w.methodFor("t/C" + i, "d" + i, "m" + i, "()V");
            w.store("d" + i, m);
            stored.add(m);
        }
        java.lang.reflect.Field id = stored.get(0).getClass().getDeclaredField("id");
        java.lang.reflect.Field name = stored.get(0).getClass().getDeclaredField("name");
        id.setAccessible(true);
        name.setAccessible(true);
        Db reader = new Db(dir);
        java.util.Set<Integer> ids = new java.util.HashSet<>();
        for (int i = 0; i < stored.size(); i++) {
            int n = id.getInt(stored.get(i));
            Harness.check(ids.add(n), "id " + n + " given out twice");
            Object known = reader.method(n);
            Harness.check(known != null && ("m" + i).equals(name.get(known)),
                    "id " + n + " names m" + i + " for a later reader");
        }
        List<String> lines = Files.readAllLines(dir.resolve("structure.db"));
        Harness.check(lines.size() == 1 + stored.size(), "one whole entry a line: " + lines);
    }

    /**
     * A writer that died in the middle of a line leaves it without its newline: the next writer
     * ends it, marked, so that its own entry starts on a line of its own, and every reader skips it.
     */
    static void lineCutShortByACrash(Path dir) throws Exception {
        Db first = new Db(dir);
        Object a = first.methodFor("a/A", "d1", "run", "()V");
        first.store("d1", a);
        Path file = dir.resolve("structure.db");
        Files.writeString(file, "77\ta/Cut\td9\tcu", java.nio.file.StandardOpenOption.APPEND);
        Db second = new Db(dir);
        Object b = second.methodFor("a/B", "d2", "run", "()V");
        second.store("d2", b);
        java.lang.reflect.Field id = a.getClass().getDeclaredField("id");
        java.lang.reflect.Field className = a.getClass().getDeclaredField("className");
        id.setAccessible(true);
        className.setAccessible(true);
        Db third = new Db(dir);
        Harness.check("a/A".equals(className.get(third.method(id.getInt(a)))), "the entry before the cut");
        Harness.check("a/B".equals(className.get(third.method(id.getInt(b)))), "the entry after the cut");
        Harness.check(third.method(77) == null, "the cut entry is skipped");
        List<String> lines = Files.readAllLines(file);
        Harness.check(lines.size() == 4 && lines.get(2).equals("77\ta/Cut\td9\tcu\t(cut short)")
                && lines.get(3).startsWith(id.getInt(b) + "\ta/B\t"), "one entry a line: " + lines);
    }

    /**
     * The offsets the collector walks out of original code, against those javap prints, over
     * classes with every encoding that moves them: ASM's own (big tableswitches and lookupswitches
     * at every padding, wide loads and stores, ldc_w) and the samples.
     */
    @Test
    void bytecodeOffsets() throws Exception {
        Method walk = Class.forName("zev.collector.BytecodeWalk").getDeclaredMethod("instructionOffsets",
                ClassReader.class, byte[].class);
        walk.setAccessible(true);
        java.util.spi.ToolProvider javap = java.util.spi.ToolProvider.findFirst("javap")
                .orElseThrow(() -> new AssertionError("no javap in this JDK"));
        Pattern instruction = Pattern.compile("^ +(\\d+): [a-z]");
        String[] classes = {"org/objectweb/asm/ClassReader", "org/objectweb/asm/MethodWriter",
            "org/objectweb/asm/Frame", "org/objectweb/asm/Type", "demo/Parser", "sample/Tricky"};
        int methods = 0;
        for (String name : classes) {
            byte[] bytes = Harness.classBytes(name);
            Path file = dir.resolve(name.replace('/', '_') + ".class");
            Files.write(file, bytes);
            java.io.StringWriter text = new java.io.StringWriter();
            java.io.PrintWriter pw = new java.io.PrintWriter(text);
            Harness.check(javap.run(pw, pw, "-c", "-p", file.toString()) == 0, "javap " + name + ":\n" + text);
            List<List<Integer>> expected = new ArrayList<>();
            List<Integer> current = null;
            for (String line : text.toString().split("\n")) {
                if (line.trim().equals("Code:")) {
                    current = new ArrayList<>();
                    expected.add(current);
                    continue;
                }
                Matcher m = instruction.matcher(line);
                if (current != null && m.find()) current.add(Integer.parseInt(m.group(1)));
            }
            @SuppressWarnings("unchecked")
            Map<String, List<Integer>> walked =
                    (Map<String, List<Integer>>) walk.invoke(null, new ClassReader(bytes), bytes);
            Harness.check(new ArrayList<>(walked.values()).equals(expected),
                    name + ": the walk's offsets differ from javap's:\n" + walked + "\n" + expected);
            methods += expected.size();
        }
        Harness.check(methods > 100, "javap listed the methods' code (" + methods + ")");
    }

    /**
     * The collector instruments for the level it is given: the reply's probes are that level's,
     * with the exception probes (Tally throws nothing: only the catch-all's) unless exceptions
     * are recorded otherwise.
     */
    @Test
    void recordLevel() throws Exception {
        String[][] levels = {
            {"calls", "caught enter exit exitThrow", "probes"},
            {"values", "caught enterValues exitThrowValue exitValue", "probes"},
            {"state", "caught enterValues exitThrowValue exitValue putField", "probes"},
            {"calls", "enter exit exitThrow", "vm"},
            {"state", "enterValues exitThrowValue exitValue putField", "no"},
        };
        for (String[] level : levels) {
            Path run = Files.createDirectories(dir.resolve(level[0] + "-" + level[2]));
            try (Harness.CollectorProcess c = new Harness.CollectorProcess(jar, run, "--trace-wait", "0",
                    "--record", level[0], "--exceptions", level[2]);
                    Harness.Agent a = Harness.Agent.connect(c.port, level[0])) {
                // The VM is asked for exception events only where they are what records exceptions.
                Harness.check(a.captureExceptions == (level[2].equals("vm") ? 1 : 0),
                        level[2] + ": the agent's exception switch " + a.captureExceptions);
                Harness.Reply r = a.request("demo/Tally", Harness.classBytes("demo/Tally"));
                Harness.check(r.length > 0, level[0] + ": Tally instrumented");
                java.util.TreeSet<String> called = new java.util.TreeSet<>();
                new ClassReader(r.bytes).accept(new ClassVisitor(Opcodes.ASM9) {
                    @Override
                    public MethodVisitor visitMethod(int access, String name, String desc, String sig, String[] ex) {
                        return new MethodVisitor(Opcodes.ASM9) {
                            @Override
                            public void visitMethodInsn(int op, String owner, String mname, String mdesc, boolean itf) {
                                if (owner.equals("java/zev/Probe")) called.add(mname);
                            }
                        };
                    }
                }, 0);
                Harness.check(String.join(" ", called).equals(level[1]), level[0] + " " + level[2] + ": probes " + called);
            }
        }
    }

    /** Bad options end the collector with one line and status 2, before it listens. */
    @Test
    void options() throws Exception {
        String[][] cases = {
            {"--working-set", "+demo/**", "zev-collector: --working-set +demo/**: Cannot parse: should start by '['"},
            {"--working-set", "[+demo/***]", "zev-collector: --working-set [+demo/***]: Cannot parse: too many stars"},
            {"--special-cases", "[+a/b-c/d]", "zev-collector: --special-cases [+a/b-c/d]: Cannot parse"},
            {"--special-cases", "[*]", "zev-collector: --special-cases [*]: Cannot parse: invalid token"},
            {"--host-bits", "32", "zev-collector: --host-bits takes a number from 0 to 31, not 32"},
            {"--capture-exceptions", "maybe", "zev-collector: --capture-exceptions takes yes or no, not maybe"},
            {"--exceptions", "yes", "zev-collector: --exceptions takes probes, vm or no, not yes"},
            {"--bogus", "1", "zev-collector: unknown option --bogus (see --help)"},
            {"--port", "", "zev-collector: --port takes a number from 0 to 65535, not "},
            {"--record", "everything", "zev-collector: --record takes calls, values or state, not everything"},
        };
        for (String[] c : cases) {
            List<String> cmd = new ArrayList<>(List.of(Harness.CollectorProcess.javaBin(), "-jar", jar.toString(),
                    "--db", dir.resolve("db").toString(), c[0], c[1]));
            Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
            String text = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            Harness.check(p.waitFor() == 2, c[0] + " " + c[1] + ": status 2");
            Harness.check(text.equals(c[2] + "\n"), c[0] + " " + c[1] + ": one line, got: " + text);
        }
        // The trace database of an earlier run is left as it is.
        Path earlier = Files.writeString(dir.resolve("earlier.duckdb"), "kept");
        Process p = new ProcessBuilder(Harness.CollectorProcess.javaBin(), "-jar", jar.toString(), "--db",
                dir.resolve("db").toString(), "--out", dir.toString(), "--trace", earlier.toString())
                .redirectErrorStream(true).start();
        String text = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        Harness.check(p.waitFor() == 1, "--trace of an existing file: status 1");
        Harness.check(text.equals("zev-collector: " + earlier + " exists\n"), "one line, got: " + text);
        Harness.check(Files.readString(earlier).equals("kept"), "the file untouched");
    }

    private static void awaitOut(Harness.CollectorProcess c, String part) throws InterruptedException {
        long deadline = System.nanoTime() + 60_000_000_000L;
        while (!c.out().contains(part)) {
            if (System.nanoTime() > deadline) throw new AssertionError("no \"" + part + "\" in:\n" + c.out());
            Thread.sleep(10);
        }
    }

    /** Calls of the probes in a class. */
    static int probeCalls(byte[] bytes) {
        int[] n = {0};
        new ClassReader(bytes).accept(new ClassVisitor(Opcodes.ASM9) {
            @Override
            public MethodVisitor visitMethod(int access, String name, String desc, String sig, String[] ex) {
                return new MethodVisitor(Opcodes.ASM9) {
                    @Override
                    public void visitMethodInsn(int op, String owner, String mname, String mdesc, boolean itf) {
                        // The exception probes run only where an exception is thrown or caught.
                        if (owner.equals("java/zev/Probe") && !mname.equals("thrown") && !mname.equals("caught")) {
                            n[0]++;
                        }
                    }
                };
            }
        }, 0);
        return n[0];
    }

    /** The id the collector gave a method: ids come in the order of the class's methods with code. */
    static int idOf(Harness.Reply r, String method) {
        List<String> names = new ArrayList<>();
        new ClassReader(r.bytes).accept(new ClassVisitor(Opcodes.ASM9) {
            @Override
            public MethodVisitor visitMethod(int access, String name, String desc, String sig, String[] ex) {
                if ((access & (Opcodes.ACC_ABSTRACT | Opcodes.ACC_NATIVE)) == 0) names.add(name);
                return null;
            }
        }, 0);
        return r.ids[names.indexOf(method)];
    }

    /** A bytecode index inside a source line of a method of the instrumented class. */
    static int bciOfLine(byte[] bytes, String method, int line) {
        // Labels get their offsets only from a writer; one that copies the constant pool writes
        // the code again at the same offsets.
        ClassReader reader = new ClassReader(bytes);
        List<Label> starts = new ArrayList<>();
        reader.accept(new ClassVisitor(Opcodes.ASM9, new ClassWriter(reader, 0)) {
            @Override
            public MethodVisitor visitMethod(int access, String name, String desc, String sig, String[] ex) {
                MethodVisitor next = super.visitMethod(access, name, desc, sig, ex);
                if (!name.equals(method)) return next;
                return new MethodVisitor(Opcodes.ASM9, next) {
                    @Override
                    public void visitLineNumber(int l, Label start) {
                        if (l == line) starts.add(start);
                        super.visitLineNumber(l, start);
                    }
                };
            }
        }, 0);
        Harness.check(starts.size() == 1, "line " + line + " in " + method);
        return starts.get(0).getOffset() + 2;
    }

    /**
     * The bytecode index of the probes' rethrow: the second of digit's athrows, after its own
     * throw; the guard around the exit probe's call ends in it too.
     */
    static int rethrowAt(byte[] bytes, String method) {
        ClassReader reader = new ClassReader(bytes);
        List<Label> throwsAt = new ArrayList<>();
        reader.accept(new ClassVisitor(Opcodes.ASM9, new ClassWriter(reader, 0)) {
            @Override
            public MethodVisitor visitMethod(int access, String name, String desc, String sig, String[] ex) {
                MethodVisitor next = super.visitMethod(access, name, desc, sig, ex);
                if (!name.equals(method)) return next;
                return new MethodVisitor(Opcodes.ASM9, next) {
                    @Override
                    public void visitInsn(int opcode) {
                        if (opcode == Opcodes.ATHROW) {
                            Label here = new Label();
                            super.visitLabel(here);
                            throwsAt.add(here);
                        }
                        super.visitInsn(opcode);
                    }
                };
            }
        }, 0);
        Harness.check(throwsAt.size() == 2, "digit: its own throw and the probes' rethrow");
        return throwsAt.get(1).getOffset();
    }

    /** legacy/Old, class version 49: static int twice(int x), throwing for negative x. */
    static byte[] legacyClass() {
        ClassWriter cw = new ClassWriter(ClassWriter.COMPUTE_MAXS);
        cw.visit(Opcodes.V1_5, Opcodes.ACC_PUBLIC, "legacy/Old", null, "java/lang/Object", null);
        MethodVisitor mv = cw.visitMethod(Opcodes.ACC_PUBLIC | Opcodes.ACC_STATIC, "twice", "(I)I", null, null);
        mv.visitCode();
        Label ok = new Label();
        mv.visitVarInsn(Opcodes.ILOAD, 0);
        mv.visitJumpInsn(Opcodes.IFGE, ok);
        mv.visitTypeInsn(Opcodes.NEW, "java/lang/IllegalArgumentException");
        mv.visitInsn(Opcodes.DUP);
        mv.visitMethodInsn(Opcodes.INVOKESPECIAL, "java/lang/IllegalArgumentException", "<init>", "()V", false);
        mv.visitInsn(Opcodes.ATHROW);
        mv.visitLabel(ok);
        mv.visitVarInsn(Opcodes.ILOAD, 0);
        mv.visitInsn(Opcodes.ICONST_2);
        mv.visitInsn(Opcodes.IMUL);
        mv.visitInsn(Opcodes.IRETURN);
        mv.visitMaxs(0, 0);
        mv.visitEnd();
        cw.visitEnd();
        return cw.toByteArray();
    }
}
