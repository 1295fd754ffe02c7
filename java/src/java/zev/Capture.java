package java.zev;

import java.zev.io.TraceChannel;

/**
 * The capture: each thread records into its own buffer, the sender sends, and the exit flush (or
 * the agent, when the VM halts) ends the trace. Nothing here throws into the program or the
 * agent: an event that cannot be recorded is counted as lost.
 */
final class Capture {
    private Capture() {}

    // Read on every traced entry and exit; true from the channel's opening to the exit flush.
    static volatile boolean on;

    private static boolean started;
    // Guarded by Capture.class: the sender and what events need are there (startTracing).
    private static boolean tracing;
    private static boolean finishing;
    private static TraceChannel channel;

    private static final Object tracedLock = new Object();
    private static int[] pendingTraced = new int[256];
    private static int pendingCount;

    // A cache only: the program may clear it (pools do), and the sender's table has the truth.
    private static final ThreadLocal<ThreadBuffer> LOCAL = new ThreadLocal<ThreadBuffer>();
    // Stands for a thread the runtime must not record: its own threads, and a thread whose buffer
    // is being found.
    private static final ThreadBuffer RUNTIME = new ThreadBuffer(0, "", null);

    static {
        RUNTIME.busy = true;
    }

    // The program's exit hooks run beside ours, and the VM joins them all before it dies: the
    // trace ends at VM death, so that the calls of those hooks are in it. This hook only tells a
    // VM that ran its exit hooks from one that halted. Built at start so that it loads no class
    // of its own while the VM shuts down.
    private static volatile boolean exitHooksRan;
    private static final Thread exitFlush = Sender.newThread(new Runnable() {
        @Override
        public void run() {
            exitHooksRan = true;
        }
    }, "zev-exit-flush");

    static void start() {
        TraceChannel opened;
        synchronized (Capture.class) {
            if (started) return;
            started = true;
        }
        try {
            opened = TraceChannel.open(_AgConfig.getCollectorHost(), _AgConfig.getCollectorPort());
            if (opened == null) return;
            byte[] name = ThreadBuffer.utf(_AgConfig.getClientName());
            byte[] head = new byte[14 + name.length];
            ThreadBuffer.putInt(head, 0, TraceFormat.MAGIC);
            ThreadBuffer.putInt(head, 4, TraceFormat.VERSION);
            ThreadBuffer.putInt(head, 8, _AgConfig.getHostId());
            head[12] = (byte) (name.length >>> 8);
            head[13] = (byte) name.length;
            System.arraycopy(name, 0, head, 14, name.length);
            opened.write(head, 0, head.length);
            byte[] info = info();
            opened.write(info, 0, info.length);
            // The collector learns at once which VM this is, sender or not.
            opened.flush();
            Sender.open(opened);
            try {
                Runtime.getRuntime().addShutdownHook(exitFlush);
            } catch (IllegalStateException exiting) {
                // The program's first class came from an exit hook: the hooks are running already,
                // and the trace ends at VM death as after any exit.
                exitHooksRan = true;
            }
            synchronized (Capture.class) {
                channel = opened;
            }
            on = true;
            // Ids reported before the channel was there; any reported later start it themselves.
            boolean reported;
            synchronized (tracedLock) {
                reported = pendingCount > 0;
            }
            if (reported) startTracing();
        } catch (Throwable t) {
            // start runs inside the agent's class-load hook: nothing may escape into the VM there.
            on = false;
            runtimeError("capture not started", t);
        }
    }

    /**
     * What events need, made when the first traced method is reported (or a thread records
     * anyway): a run that traces nothing loads none of it and starts no sender; its trace is
     * ended by the exit flush. Runs on the thread of a class-load hook or of a first event.
     */
    static void startTracing() {
        synchronized (Capture.class) {
            if (channel == null || tracing || finishing) return;
            tracing = true;
        }
        try {
            // Initialised before the traced code runs, while the heap has room: a class whose
            // initialiser fails stays unusable, and Probe's failure would reach the program at
            // every call.
            Probe.VOID.getClass();
            Described.has(0);
            ObjectIds.of(null);
            OwnIds.size();
            TraceFormat.payload('V');
            new Chunk(0, false).publish(0);
            // Loaded and linked now, the count's atomic add included: linked first on an
            // overflowing stack or in a full heap it would fail, and the loss go uncounted.
            Lost.add(Lost.ERROR, 0);
            Sender.start();
        } catch (Throwable t) {
            on = false;
            runtimeError("capture not started", t);
        }
    }

    // The INFO frames: which VM runs the trace, and the command it was started with.
    private static byte[] info() {
        String[][] pairs = {
            {"java.version", property("java.version")},
            {"java.vendor", property("java.vendor")},
            {"java.vm.name", property("java.vm.name")},
            {"command", property("sun.java.command")},
        };
        byte[][] texts = new byte[pairs.length * 2][];
        int size = 0;
        for (int i = 0; i < pairs.length; i++) {
            texts[2 * i] = ThreadBuffer.utf(pairs[i][0]);
            texts[2 * i + 1] = ThreadBuffer.utf(pairs[i][1]);
            size += 5 + texts[2 * i].length + texts[2 * i + 1].length;
        }
        byte[] frames = new byte[size];
        int p = 0;
        for (int i = 0; i < texts.length; i++) {
            if (i % 2 == 0) frames[p++] = TraceFormat.INFO;
            byte[] t = texts[i];
            frames[p] = (byte) (t.length >>> 8);
            frames[p + 1] = (byte) t.length;
            System.arraycopy(t, 0, frames, p + 2, t.length);
            p += 2 + t.length;
        }
        return frames;
    }

    private static String property(String key) {
        try {
            String v = System.getProperty(key);
            return v == null ? "" : v;
        } catch (SecurityException denied) {
            return "";
        }
    }

    /**
     * This thread's buffer, marked busy (the caller clears busy when done); null while the thread
     * is busy in the runtime already, and for the runtime's own threads.
     */
    static ThreadBuffer claim() {
        ThreadBuffer b = LOCAL.get();
        if (b == null) b = attach();
        if (b.busy) return null;
        b.busy = true;
        return b;
    }

    static void record(byte kind, int id) {
        try {
            ThreadBuffer b = LOCAL.get();
            if (b == null) b = attach();
            if (b.busy) return;
            b.busy = true;
            try {
                b.event(kind, id, System.nanoTime());
            } finally {
                b.busy = false;
            }
        } catch (Throwable t) {
            if (t instanceof StackOverflowError) Probe.overflows++;
            try {
                Lost.by(t);
            } catch (Throwable again) {
                // Not even the count: the stack is still too full.
            }
        }
    }

    static void exception(String methodName, String methodSig, String classSig, int location,
            Throwable t) {
        try {
            ThreadBuffer b = LOCAL.get();
            if (b == null) b = attach();
            if (b.busy) return;
            b.busy = true;
            try {
                long nanos = System.nanoTime();
                String exceptionClass = t == null ? "" : t.getClass().getName();
                String message;
                try {
                    // May run the program's own getMessage: untraced, since this thread is busy.
                    message = t == null ? null : t.getMessage();
                } catch (Throwable failed) {
                    message = "(getMessage failed: " + failed.getClass().getName() + ")";
                }
                if (message != null && message.length() > 500) message = message.substring(0, 500);
                long objectId = ObjectIds.of(t);
                if (t != null && !Described.has(objectId) && !b.describe(objectId, t, t.getClass())) {
                    Lost.add(Lost.BACKLOG, 1);
                    return;
                }
                b.exception(nanos, methodName, methodSig, classSig, location, exceptionClass, message,
                        objectId);
            } finally {
                b.busy = false;
            }
        } catch (Throwable e) {
            // An exception left here would end the VM (the agent treats it as fatal).
            if (e instanceof StackOverflowError) Probe.overflows++;
            try {
                Lost.by(e);
            } catch (Throwable again) {
                // Not even the count: the stack is still too full.
            }
        }
    }

    /**
     * An exception met by the probes of a traced method: before its throw (atThrow), or where it
     * reached a handler or the probes' catch-all. Each is reported once per thread: the handlers
     * of the frames it passes through next see one of those the thread reported last, and skip it.
     */
    static void probedException(Throwable t, int method, int bci, boolean atThrow) {
        // An athrow of null throws a NullPointerException instead: that one is seen where it lands.
        if (t == null) return;
        ThreadBuffer b = claim();
        if (b == null) return;
        try {
            if (b.reportedLately(t)) return;
            b.reported(t);
            long nanos = System.nanoTime();
            // getClass is final: no code of the program runs for it.
            Class<?> c = t.getClass();
            String originClass = "";
            String originMethod = "";
            int originLine = -1;
            // Raised elsewhere (by the VM, or in code that is not traced): where it was made, from
            // its stack trace, but only for the JDK's own classes (the boot loader's, with a JDK
            // name: a program may put classes on the boot class path), whose getStackTrace is the
            // JDK's. A program's class may override it, and no probe runs the program's code.
            String own = c.getName();
            if (!atThrow && c.getClassLoader() == null && jdkName(own)) {
                StackTraceElement[] trace = t.getStackTrace();
                for (StackTraceElement frame : trace) {
                    // Frames of the exception's own class made it (a factory method), not the code.
                    if (frame == null || frame.getClassName().equals(own)) continue;
                    originClass = frame.getClassName();
                    originMethod = frame.getMethodName();
                    originLine = frame.getLineNumber();
                    break;
                }
            }
            String message;
            try {
                // May run the program's own getMessage: untraced, since this thread is busy.
                message = t.getMessage();
            } catch (Throwable failed) {
                message = "(getMessage failed: " + failed.getClass().getName() + ")";
            }
            if (message != null && message.length() > 500) message = message.substring(0, 500);
            long objectId = ObjectIds.of(t);
            if (!Described.has(objectId) && !b.describe(objectId, t, c)) {
                Lost.add(Lost.BACKLOG, 1);
                return;
            }
            b.thrown(method, nanos, bci, objectId, own, message, originClass, originMethod, originLine);
        } finally {
            b.busy = false;
        }
    }

    private static boolean jdkName(String name) {
        return name.startsWith("java.") || name.startsWith("javax.") || name.startsWith("jdk.")
                || name.startsWith("sun.") || name.startsWith("com.sun.");
    }

    // The thread's buffer when the cache has none (first event, or the program cleared it).
    private static ThreadBuffer attach() {
        LOCAL.set(RUNTIME);
        ThreadBuffer b;
        try {
            startTracing();
            b = Sender.bufferOf(Thread.currentThread());
        } catch (Throwable t) {
            LOCAL.remove();  // the next event tries again
            throw t;
        }
        LOCAL.set(b);
        return b;
    }

    static void markRuntimeThread() {
        LOCAL.set(RUNTIME);
    }

    static void reportTraced(int id) {
        try {
            synchronized (tracedLock) {
                if (pendingCount == pendingTraced.length) {
                    int[] grown = new int[pendingTraced.length * 2];
                    System.arraycopy(pendingTraced, 0, grown, 0, pendingCount);
                    pendingTraced = grown;
                }
                pendingTraced[pendingCount++] = id;
            }
            startTracing();
        } catch (Throwable t) {
            // Out of memory while the agent registers a class: the id goes unreported.
            try {
                Lost.by(t);
            } catch (Throwable again) {
                // Not even the count: the stack is still too full.
            }
        }
    }

    /** Sender only: the traced ids reported since its last round. */
    static void sendTraced() {
        int[] ids;
        int n;
        synchronized (tracedLock) {
            if (pendingCount == 0) return;
            n = pendingCount;
            ids = pendingTraced;
            pendingTraced = new int[Math.max(256, n)];
            pendingCount = 0;
        }
        byte[] frame = new byte[5 + 4 * n];
        frame[0] = TraceFormat.TRACED;
        ThreadBuffer.putInt(frame, 1, n);
        for (int i = 0; i < n; i++) ThreadBuffer.putInt(frame, 5 + 4 * i, ids[i]);
        Sender.write(frame, frame.length);
    }

    /** At VM death: the end of the trace, saying whether the exit hooks ran. */
    static void finish(boolean halt) {
        boolean traced;
        synchronized (Capture.class) {
            if (finishing || channel == null) return;
            finishing = true;
            traced = tracing;
        }
        on = false;
        try {
            // Untraced from here on; with nothing traced no probe can run, and the thread needs no
            // thread-local map for it.
            if (traced) LOCAL.set(RUNTIME);
            if (!Sender.finish(halt)) {
                runtimeError("the collector took nothing for " + Sender.STALL_MILLIS
                        + " ms; the rest of the trace is lost", null);
            }
        } catch (Throwable t) {
            runtimeError("the exit flush failed", t);
        }
    }

    /** The agent's VM death, after the exit hooks of the program (and ours) have all ended. */
    static void vmDeath() {
        finish(!exitHooksRan);
    }

    static void runtimeError(String what, Throwable t) {
        try {
            String message = "[ZEV] runtime: " + what + (t == null ? "" : ": " + t);
            try {
                java.zev.io._IO.err(message);
            } catch (Throwable noAgent) {
                System.err.println(message);
            }
        } catch (Throwable again) {
            // Nowhere left to say it.
        }
    }
}
