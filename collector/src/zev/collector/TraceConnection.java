package zev.collector;

import java.io.BufferedWriter;
import java.io.EOFException;
import java.io.IOException;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.HashSet;
import java.util.Set;

/**
 * The runtime's trace channel (it begins with MAGIC, an agent connection with another number):
 * header, then frames of traced ids, per-thread event batches, threads that ended and counts of
 * lost events, then an end frame (after a halt frame if the VM halted). Every event goes to the
 * trace file as one line and into the session's call tree.
 */
final class TraceConnection {
    static final int MAGIC = 0x5A455654;
    static final int VERSION = 1;
    // Version 2 adds INFO frames, values and objects; read here as far as calls go.
    static final int VERSION_VALUES = 2;
    static final int INFO = 'I';
    static final int TRACED = 'T';
    static final int BATCH = 'B';
    static final int END = 'E';
    static final int THREAD_DONE = 'D';
    static final int LOST = 'L';
    static final int HALT = 'H';
    static final int ENTER = 1;
    static final int EXIT = 2;
    static final int EXIT_THROW = 3;
    static final int EXCEPTION = 4;
    static final int ENTER_VALUES = 5;
    static final int EXIT_VALUE = 6;
    static final int EXIT_THROW_VALUE = 7;
    static final int FIELD_WRITE = 8;
    static final int ARRAY_WRITE = 9;
    static final int NEW = 10;
    static final int OBJECT = 11;

    private final Collector collector;
    private final Wire.CountingInput in;
    private final String peer;
    private final Set<Integer> described = new HashSet<>();
    private final Set<Integer> threadsNamed = new HashSet<>();

    TraceConnection(Collector collector, Wire.CountingInput in, String peer) {
        this.collector = collector;
        this.in = in;
        this.peer = peer;
    }

    void run() throws IOException {
        int version;
        int hostId;
        String client;
        try {
            version = Wire.readInt(in);
            hostId = Wire.readInt(in);
            client = Wire.readUtf(in);
        } catch (EOFException e) {
            collector.error("trace channel from " + peer + ": truncated header (ended after " + in.count
                    + " bytes)");
            return;
        }
        if (version != VERSION && version != VERSION_VALUES) {
            collector.error("trace channel from " + peer + ": unknown trace version " + version
                    + "; connection closed");
            return;
        }
        Session s;
        try {
            s = collector.attachTrace(hostId, client);
        } catch (IOException e) {
            collector.error("trace channel from " + peer + ": cannot create its trace file: " + e.getMessage());
            return;
        }
        String who = "trace of " + client + " (host " + hostId + ")";
        collector.log(1, who + " connected from " + peer);
        try (Writer w = new BufferedWriter(Files.newBufferedWriter(s.traceFile, StandardCharsets.UTF_8), 1 << 16)) {
            w.write("# zev trace 1\n# client " + client + " host " + hostId + "\n");
            String error = read(s, w);
            synchronized (s) {
                s.traceError = error;
            }
            if (error != null) collector.error(who + ": " + error);
        } finally {
            collector.traceDone(s);
        }
    }

    /** Reads frames until the end frame or the end of input; returns what went wrong, or null. */
    private String read(Session s, Writer w) throws IOException {
        while (true) {
            int type = in.read();
            if (type < 0) return "the trace ended without its end frame (after " + in.count + " bytes)";
            try {
                if (type == END) {
                    synchronized (s) {
                        s.traceEnded = true;
                    }
                    return null;
                } else if (type == TRACED) {
                    int n = Wire.readInt(in);
                    if (n < 0) return "negative traced-method count " + n;
                    for (int i = 0; i < n; i++) {
                        int id = Wire.readInt(in);
                        synchronized (s) {
                            s.tracedReported.add(id);
                        }
                    }
                } else if (type == THREAD_DONE) {
                    int thread = Wire.readInt(in);
                    threadsNamed.remove(thread);
                    w.write("D " + thread + "\n");
                    synchronized (s) {
                        s.tree.threadDone(thread);
                    }
                } else if (type == LOST) {
                    String reason = Wire.readUtf(in);
                    long n = Wire.readLong(in);
                    if (n < 0) return "negative lost-event count " + n;
                    w.write("L " + n + " " + reason + "\n");
                    synchronized (s) {
                        s.lost.merge(reason, n, Long::sum);
                    }
                } else if (type == INFO) {
                    Wire.readUtf(in);
                    Wire.readUtf(in);
                } else if (type == HALT) {
                    w.write("H\n");
                    synchronized (s) {
                        s.endedByHalt = true;
                    }
                } else if (type == BATCH) {
                    int thread = Wire.readInt(in);
                    String name = Wire.readUtf(in);
                    int length = Wire.readInt(in);
                    if (length < 0 || length > (64 << 20)) return "impossible batch length " + length;
                    byte[] b = new byte[length];
                    Wire.readFully(in, b);
                    String bad = batch(s, w, thread, name, new Wire.Bytes(b));
                    if (bad != null) return bad;
                } else {
                    return "unknown frame type " + type + " after " + (in.count - 1) + " bytes";
                }
            } catch (EOFException e) {
                return "the trace ended inside a frame (after " + in.count + " bytes)";
            }
        }
    }

    private String batch(Session s, Writer w, int thread, String name, Wire.Bytes b) throws IOException {
        if (threadsNamed.add(thread)) w.write("T " + thread + " " + name + "\n");
        CallTree tree = s.tree;
        try {
            while (b.more()) {
                int kind = b.u8();
                if (kind == ENTER || kind == EXIT || kind == EXIT_THROW || kind == ENTER_VALUES
                        || kind == EXIT_VALUE || kind == EXIT_THROW_VALUE) {
                    int id = b.i32();
                    long nanos = b.i64();
                    if (kind >= ENTER_VALUES) {
                        boolean ok = skipValue(b);
                        if (kind == ENTER_VALUES) {
                            for (int n = b.u8(); n > 0 && ok; n--) ok = skipValue(b);
                        }
                        if (!ok) return "an unknown value tag in a batch of thread " + name;
                        kind = kind == ENTER_VALUES ? ENTER : kind == EXIT_VALUE ? EXIT : EXIT_THROW;
                    }
                    describe(w, id);
                    char mark = kind == ENTER ? '>' : kind == EXIT ? '<' : '!';
                    w.write(mark + " " + thread + " " + nanos + " " + id + "\n");
                    synchronized (s) {
                        if (kind == ENTER) tree.enter(thread, name, id, nanos);
                        else tree.exit(thread, name, id, nanos, kind == EXIT_THROW);
                    }
                } else if (kind == EXCEPTION) {
                    CallTree.Exception e = new CallTree.Exception();
                    long nanos = b.i64();
                    e.methodName = b.utf();
                    e.methodSig = b.utf();
                    e.classSig = b.utf();
                    e.location = b.i32();
                    e.exceptionClass = b.utf();
                    e.message = b.utf();
                    e.objectId = b.i64();
                    String cls = e.classSig.startsWith("L") && e.classSig.endsWith(";")
                            ? e.classSig.substring(1, e.classSig.length() - 1) : e.classSig;
                    if (collector.db.isRethrow(cls, e.methodName, e.methodSig, e.location)) continue;
                    w.write("X " + thread + " " + nanos + " " + e.classSig + " " + e.methodName + e.methodSig
                            + " " + e.location + " " + e.exceptionClass + " #" + e.objectId + " "
                            + e.message.replace('\n', ' ') + "\n");
                    synchronized (s) {
                        tree.exception(thread, name, nanos, e);
                    }
                } else if (kind == FIELD_WRITE || kind == ARRAY_WRITE || kind == NEW) {
                    b.i32();
                    b.i64();
                    boolean ok = skipValue(b);
                    if (kind == ARRAY_WRITE) b.i32();
                    if (ok && kind != NEW) ok = skipValue(b);
                    if (!ok) return "an unknown value tag in a batch of thread " + name;
                } else if (kind == OBJECT) {
                    b.i64();
                    b.utf();
                    b.i32();
                    b.utf();
                } else {
                    return "unknown event kind " + kind + " in a batch of thread " + name;
                }
            }
        } catch (EOFException e) {
            return "an event cut short in a batch of thread " + name;
        }
        return null;
    }

    // A recorded value: its tag and a payload of the tag's size.
    private static boolean skipValue(Wire.Bytes b) throws IOException {
        int tag = b.u8();
        int n = "VN".indexOf(tag) >= 0 ? 0 : "ZBzb".indexOf(tag) >= 0 ? 1 : "CScs".indexOf(tag) >= 0 ? 2
                : "IFif".indexOf(tag) >= 0 ? 4 : "JDjdL".indexOf(tag) >= 0 ? 8 : -1;
        for (int i = 0; i < n; i++) b.u8();
        return n >= 0;
    }

    private void describe(Writer w, int id) throws IOException {
        if (!described.add(id)) return;
        StructureDb.Method m = collector.db.method(id);
        w.write("M " + id + " " + (m == null ? "?" : m.className + "." + m.name + m.desc) + "\n");
    }
}
