package zev.collector;

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.EOFException;
import java.io.IOException;
import java.io.OutputStream;
import java.net.Socket;

/** One agent: the handshake, the configuration, then registrations and requests until it goes. */
final class AgentConnection {
    /** Ends the reason of a class the agent only registered: the collector never saw its bytes to decline. */
    static final String REGISTERED_ONLY = ", registered only";

    static final int MAGIC = 0x03A71BE0;
    static final int REQUEST = 50;
    static final int REGISTRATION = 51;
    static final int FINAL = 99;
    private static final int MAX_CLASS = 256 << 20;

    private final Collector collector;
    private final Socket socket;
    private final Wire.CountingInput in;
    private final String peer;
    private TraceStore.Writer w;

    AgentConnection(Collector collector, Socket socket, Wire.CountingInput in) {
        this.collector = collector;
        this.socket = socket;
        this.in = in;
        this.peer = socket.getRemoteSocketAddress().toString();
    }

    void run() throws IOException {
        String name;
        int flag;
        try {
            name = Wire.readUtf(in);
            flag = Wire.readByte(in);
        } catch (EOFException e) {
            collector.error("agent connection from " + peer + ": truncated handshake (ended after "
                    + in.count + " bytes)");
            return;
        }
        Session s = collector.newSession(name);
        collector.log(1, "agent " + name + " (host " + s.hostId + ") connected from " + peer
                + (flag != 0 ? ", 1.4 binding" : ""));
        try {
            // The VM waits for its configuration before it runs: it goes out before the trace
            // database is made (the first connection makes it, which takes a while).
            OutputStream out = new BufferedOutputStream(socket.getOutputStream(), 1 << 16);
            configure(s, out);
            try {
                w = collector.store().writer(s.traceHost, 1, 0);
            } catch (IOException | java.sql.SQLException e) {
                fail(s, "agent " + name + " (host " + s.hostId + "): cannot write the trace database: "
                        + TraceStore.oneLine(e));
            }
            serve(s, out);
        } finally {
            if (w != null) {
                try {
                    w.close();
                } catch (java.sql.SQLException e) {
                    fail(s, "agent " + name + " (host " + s.hostId + "): cannot write the trace database: "
                            + TraceStore.oneLine(e));
                }
            }
            collector.agentDone(s);
        }
    }

    private void configure(Session s, OutputStream out) throws IOException {
        Options o = collector.options;
        Wire.writeInt(out, s.hostId);
        Wire.writeByte(out, 'Q');
        Wire.writeByte(out, o.skipCoreClasses ? 1 : 0);
        Wire.writeByte(out, 'S');
        // The VM is asked for exception events only where they are how exceptions are recorded.
        Wire.writeByte(out, o.exceptions == Options.Exceptions.VM ? 1 : 0);
        Wire.writeByte(out, 'T');
        Wire.writeByte(out, o.hostBits);
        Wire.writeByte(out, 'U');
        Wire.writeUtf(out, o.workingSet);
        Wire.writeByte(out, 'V');
        Wire.writeUtf(out, collector.db.id());
        Wire.writeByte(out, 'W');
        Wire.writeUtf(out, o.specialCases);
        Wire.writeByte(out, 'c');
        out.flush();
    }

    private void serve(Session s, OutputStream out) throws IOException {
        String who = "agent " + s.clientName + " (host " + s.hostId + ")";
        while (true) {
            int command = in.read();
            if (command < 0 || command == FINAL) {
                collector.log(1, who + " ended" + (command < 0 ? "" : " with the final command"));
                return;
            }
            if (command != REQUEST && command != REGISTRATION) {
                fail(s, who + ": unknown command " + command + " after " + (in.count - 1)
                        + " bytes; connection closed");
                return;
            }
            String className;
            byte[] bytes;
            try {
                className = Wire.readUtf(in);
                int length = Wire.readInt(in);
                if (length < 0 || length > MAX_CLASS) {
                    fail(s, who + ": class " + className + " with impossible length " + length
                            + "; connection closed");
                    return;
                }
                bytes = new byte[length];
                Wire.readFully(in, bytes);
            } catch (EOFException e) {
                fail(s, who + ": connection ended inside a class message (after " + in.count + " bytes)");
                return;
            }
            if (command == REGISTRATION) {
                boolean core = collector.options.skipCoreClasses && (className.startsWith("java/")
                        || className.startsWith("sun/") || className.startsWith("com/sun/"));
                classRow(s, className, Instrumenter.md5(bytes), false,
                        (core ? "a core class" : "outside the working set") + REGISTERED_ONLY);
                synchronized (s) {
                    s.registered++;
                }
                if (collector.logs(3)) collector.log(3, who + ": registered " + className);
                continue;
            }
            Instrumenter.Result r = collector.instrumenter.instrument(className, bytes);
            classRow(s, className, r.md5, r.declined == null && r.bytes != null, r.declined);
            if (r.declined != null && collector.logs(2)) {
                collector.log(2, who + ": not instrumenting " + className + ": " + r.declined);
            }
            if (r.bytes == null) {
                Wire.writeInt(out, 0);
            } else {
                if (r.declined == null) {
                    synchronized (s) {
                        s.instrumented++;
                    }
                    if (collector.logs(2)) {
                        collector.log(2, who + ": instrumented " + className + " (" + r.ids.length + " methods)");
                    }
                }
                Wire.writeInt(out, r.bytes.length);
                out.write(r.bytes);
                Wire.writeInt(out, r.ids.length);
                for (int id : r.ids) Wire.writeInt(out, id);
            }
            out.flush();
        }
    }

    /** The class's row of the trace database; a failing database is said once and ends nothing. */
    private void classRow(Session s, String className, String md5, boolean instrumented, String reason) {
        if (w == null || w.failure() != null) return;
        w.lock.lock();
        try {
            w.row("classes", s.traceHost, className.replace('/', '.'), md5, instrumented, reason);
        } catch (java.sql.SQLException e) {
            fail(s, "agent " + s.clientName + " (host " + s.hostId + "): cannot write the trace database: "
                    + TraceStore.oneLine(e));
        } finally {
            w.lock.unlock();
        }
    }

    private void fail(Session s, String message) {
        synchronized (s) {
            s.agentError = message;
        }
        collector.error(message);
    }

    static BufferedInputStream buffered(Socket socket) throws IOException {
        return new BufferedInputStream(socket.getInputStream(), 1 << 16);
    }
}
