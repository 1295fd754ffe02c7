import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/** A collector process of its own for each test, and an agent-side peer that speaks the agent's wire. */
final class Harness {
    private Harness() {}

    static void check(boolean ok, String what) {
        if (!ok) throw new AssertionError(what);
    }

    static void same(List<String> got, List<String> want, String what) {
        if (!got.equals(want)) throw new AssertionError(what + ":\n expected " + want + "\n got      " + got);
    }

    static void contains(String text, String part, String what) {
        if (!text.contains(part)) throw new AssertionError(what + ": missing \"" + part + "\" in:\n" + text);
    }

    /** A collector started with --port 0; its output is collected as it comes. */
    static final class CollectorProcess implements AutoCloseable {
        static final List<CollectorProcess> started = new ArrayList<>();
        final Process process;
        final int port;
        final Path dir;
        private final StringBuffer out = new StringBuffer();
        private final StringBuffer err = new StringBuffer();
        private final Thread outReader;
        private final Thread errReader;

        CollectorProcess(Path jar, Path dir, String... extra) throws Exception {
            this(List.of(), jar, dir, extra);
        }

        /** With options for the collector's JVM (a small heap, say). */
        CollectorProcess(List<String> jvm, Path jar, Path dir, String... extra) throws Exception {
            this.dir = dir;
            List<String> cmd = new ArrayList<>(List.of(javaBin()));
            cmd.addAll(jvm);
            cmd.addAll(List.of("-jar", jar.toString(), "--port", "0",
                    "--port-file", dir.resolve("port").toString(), "--out", dir.resolve("out").toString()));
            boolean hasDb = false;
            for (String e : extra) hasDb |= e.equals("--db");
            if (!hasDb) cmd.addAll(List.of("--db", dir.resolve("db").toString()));
            cmd.addAll(List.of(extra));
            process = new ProcessBuilder(cmd).start();
            started.add(this);
            outReader = drain(process.getInputStream(), out);
            errReader = drain(process.getErrorStream(), err);
            Path portFile = dir.resolve("port");
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
            while (!Files.exists(portFile)) {
                check(process.isAlive(), "collector exited early: " + err);
                check(System.nanoTime() < deadline, "collector did not listen within 60 s");
                Thread.sleep(20);
            }
            port = Integer.parseInt(Files.readString(portFile).trim());
        }

        static String javaBin() {
            return Path.of(System.getProperty("java.home"), "bin", "java").toString();
        }

        private static Thread drain(InputStream in, StringBuffer into) {
            Thread t = new Thread(() -> {
                byte[] b = new byte[8192];
                try {
                    for (int n; (n = in.read(b)) > 0; ) into.append(new String(b, 0, n, StandardCharsets.UTF_8));
                } catch (IOException e) {
                    into.append("[read failed: ").append(e).append("]");
                }
            });
            t.setDaemon(true);
            t.start();
            return t;
        }

        String out() {
            return out.toString();
        }

        String err() {
            return err.toString();
        }

        /** Waits until stderr holds the text (the collector reports asynchronously). */
        void awaitErr(String part) throws InterruptedException {
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
            while (!err().contains(part)) {
                if (System.nanoTime() > deadline) throw new AssertionError("no \"" + part + "\" on stderr:\n" + err());
                Thread.sleep(10);
            }
        }

        /** Asks the collector to finish as the launcher does, and waits for its exit status. */
        int finish() throws Exception {
            try (Socket s = new Socket("127.0.0.1", port)) {
                s.getOutputStream().write("ZEVQ".getBytes(StandardCharsets.US_ASCII));
            }
            check(process.waitFor(120, TimeUnit.SECONDS), "collector did not finish: " + err());
            outReader.join(60000);
            errReader.join(60000);
            return process.exitValue();
        }

        @Override
        public void close() {
            process.destroyForcibly();
        }
    }

    /** The agent's side of the collector protocol. */
    static final class Agent implements AutoCloseable {
        final Socket socket;
        final DataInputStream in;
        final DataOutputStream out;
        int hostId;
        int skipCore = -1;
        int captureExceptions = -1;
        int hostBits = -1;
        String workingSet;
        String dbId;
        String specialCases;

        Agent(int port) throws IOException {
            socket = new Socket("127.0.0.1", port);
            socket.setSoTimeout(60000);
            in = new DataInputStream(socket.getInputStream());
            out = new DataOutputStream(socket.getOutputStream());
        }

        static Agent connect(int port, String name) throws IOException {
            Agent a = new Agent(port);
            a.out.writeInt(0x03A71BE0);
            utf(a.out, name);
            a.out.writeByte(0);
            a.out.flush();
            a.hostId = a.in.readInt();
            a.readConfiguration();
            return a;
        }

        private void readConfiguration() throws IOException {
            while (true) {
                int c = in.readUnsignedByte();
                switch (c) {
                    case 'Q': skipCore = in.readUnsignedByte(); break;
                    case 'S': captureExceptions = in.readUnsignedByte(); break;
                    case 'T': hostBits = in.readUnsignedByte(); break;
                    case 'U': workingSet = utf(in); break;
                    case 'V': dbId = utf(in); break;
                    case 'W': specialCases = utf(in); break;
                    case 'c': return;
                    default: throw new AssertionError("unknown configuration command " + c);
                }
            }
        }

        void register(String name, byte[] bytes) throws IOException {
            out.writeByte(51);
            utf(out, name);
            out.writeInt(bytes.length);
            out.write(bytes);
        }

        /** An instrumentation request; the reply's bytes (null for 0) and ids. */
        Reply request(String name, byte[] bytes) throws IOException {
            out.writeByte(50);
            utf(out, name);
            out.writeInt(bytes.length);
            out.write(bytes);
            out.flush();
            Reply r = new Reply();
            r.length = in.readInt();
            if (r.length > 0) {
                r.bytes = new byte[r.length];
                in.readFully(r.bytes);
                int n = in.readInt();
                r.ids = new int[n];
                for (int i = 0; i < n; i++) r.ids[i] = in.readInt();
            } else if (r.length == -1) {
                r.error = utf(in);
            }
            return r;
        }

        @Override
        public void close() throws IOException {
            socket.close();
        }
    }

    static final class Reply {
        int length;
        byte[] bytes;
        int[] ids = new int[0];
        String error;
    }

    static void utf(DataOutputStream out, String s) throws IOException {
        byte[] b = s.getBytes(StandardCharsets.UTF_8);
        out.writeShort(b.length);
        out.write(b);
    }

    static String utf(DataInputStream in) throws IOException {
        byte[] b = new byte[in.readUnsignedShort()];
        in.readFully(b);
        return new String(b, StandardCharsets.UTF_8);
    }

    /** The rows of a query of a trace database, each its columns joined by '|' (NULL as null). */
    static List<String> rows(Path db, String sql) throws java.sql.SQLException {
        java.util.Properties p = new java.util.Properties();
        p.setProperty("duckdb.read_only", "true");
        List<String> rows = new ArrayList<>();
        try (java.sql.Connection c = java.sql.DriverManager.getConnection("jdbc:duckdb:" + db.toAbsolutePath(), p);
                java.sql.Statement s = c.createStatement(); java.sql.ResultSet r = s.executeQuery(sql)) {
            int n = r.getMetaData().getColumnCount();
            while (r.next()) {
                StringBuilder sb = new StringBuilder();
                for (int i = 1; i <= n; i++) {
                    if (i > 1) sb.append('|');
                    sb.append(r.getString(i));
                }
                rows.add(sb.toString());
            }
        }
        return rows;
    }

    /** The bytes of a class on this test's class path (or the JDK's). */
    static byte[] classBytes(String internalName) throws IOException {
        try (InputStream in = ClassLoader.getSystemResourceAsStream(internalName + ".class")) {
            check(in != null, "class file not found: " + internalName);
            return in.readAllBytes();
        }
    }

    /** A trace channel as the runtime writes it (version 2). */
    static final class Trace {
        final ByteArrayOutputStream bytes;
        final DataOutputStream out;

        Trace(int hostId, String client) throws IOException {
            this(hostId, client, 2);
        }

        Trace(int hostId, String client, int version) throws IOException {
            this(new ByteArrayOutputStream(), hostId, client, version);
        }

        /** Written straight to sink (a socket's stream, for a trace too long to hold). */
        Trace(java.io.OutputStream sink, int hostId, String client, int version) throws IOException {
            bytes = sink instanceof ByteArrayOutputStream ? (ByteArrayOutputStream) sink : null;
            out = new DataOutputStream(sink instanceof ByteArrayOutputStream ? sink
                    : new java.io.BufferedOutputStream(sink, 1 << 16));
            out.writeInt(0x5A455654);
            out.writeInt(version);
            out.writeInt(hostId);
            utf(out, client);
        }

        void traced(int... ids) throws IOException {
            out.writeByte('T');
            out.writeInt(ids.length);
            for (int id : ids) out.writeInt(id);
        }

        void batch(int thread, String name, byte[] events) throws IOException {
            out.writeByte('B');
            out.writeInt(thread);
            utf(out, name);
            out.writeInt(events.length);
            out.write(events);
        }

        void end() throws IOException {
            out.writeByte('E');
        }

        void threadDone(int thread) throws IOException {
            out.writeByte('D');
            out.writeInt(thread);
        }

        void lost(String reason, long n) throws IOException {
            out.writeByte('L');
            utf(out, reason);
            out.writeLong(n);
        }

        void halt() throws IOException {
            out.writeByte('H');
        }

        void info(String key, String value) throws IOException {
            out.writeByte('I');
            utf(out, key);
            utf(out, value);
        }

        void send(int port) throws IOException {
            try (Socket s = new Socket("127.0.0.1", port)) {
                s.getOutputStream().write(bytes.toByteArray());
            }
        }
    }

    /** Events of one batch. */
    static final class Events {
        final ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        final DataOutputStream out = new DataOutputStream(bytes);
        long clock = 1000;

        Events enter(int id) throws IOException {
            return event(1, id);
        }

        Events exit(int id) throws IOException {
            return event(2, id);
        }

        Events exitThrow(int id) throws IOException {
            return event(3, id);
        }

        private Events event(int kind, int id) throws IOException {
            out.writeByte(kind);
            out.writeInt(id);
            out.writeLong(clock += 10);
            return this;
        }

        /** Values as the runtime writes them: a tag and its payload. */
        static byte[] value(char tag, long v) {
            ByteArrayOutputStream b = new ByteArrayOutputStream();
            DataOutputStream d = new DataOutputStream(b);
            try {
                d.writeByte(tag);
                switch (Character.toUpperCase(tag)) {
                    case 'V': case 'N': break;
                    case 'Z': case 'B': d.writeByte((int) v); break;
                    case 'C': case 'S': d.writeShort((int) v); break;
                    case 'I': case 'F': d.writeInt((int) v); break;
                    default: d.writeLong(v); break;
                }
            } catch (IOException e) {
                throw new AssertionError(e);
            }
            return b.toByteArray();
        }

        static byte[] none(char tag) {
            return value(tag, 0);
        }

        static byte[] object(long id) {
            return value('L', id);
        }

        static byte[] dbl(char tag, double v) {
            return tag == 'F' || tag == 'f' ? value(tag, Float.floatToRawIntBits((float) v))
                    : value(tag, Double.doubleToRawLongBits(v));
        }

        Events enterValues(int id, byte[] receiver, byte[]... args) throws IOException {
            event(5, id);
            out.write(receiver);
            out.writeByte(args.length);
            for (byte[] a : args) out.write(a);
            return this;
        }

        Events exitValue(int id, byte[] result) throws IOException {
            event(6, id);
            out.write(result);
            return this;
        }

        Events exitThrowValue(int id, byte[] thrown) throws IOException {
            event(7, id);
            out.write(thrown);
            return this;
        }

        Events fieldWrite(int site, byte[] target, byte[] value) throws IOException {
            event(8, site);
            out.write(target);
            out.write(value);
            return this;
        }

        Events arrayWrite(int site, byte[] array, int index, byte[] value) throws IOException {
            event(9, site);
            out.write(array);
            out.writeInt(index);
            out.write(value);
            return this;
        }

        Events created(int site, byte[] object) throws IOException {
            event(10, site);
            out.write(object);
            return this;
        }

        Events describe(long id, String cls, int length, String text) throws IOException {
            out.writeByte(11);
            out.writeLong(id);
            utf(out, cls);
            out.writeInt(length);
            utf(out, text);
            return this;
        }

        Events exception(String method, String sig, String classSig, int location, String type, String message)
                throws IOException {
            out.writeByte(4);
            out.writeLong(clock += 10);
            utf(out, method);
            utf(out, sig);
            utf(out, classSig);
            out.writeInt(location);
            utf(out, type);
            utf(out, message);
            out.writeLong(77);
            return this;
        }

        byte[] toBytes() {
            return bytes.toByteArray();
        }
    }
}
