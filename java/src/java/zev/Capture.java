package java.zev;

import java.util.ArrayList;
import java.zev.io.TraceChannel;

/**
 * The capture: per-thread buffers sent in batches over the trace channel, and the final flush at
 * VM exit. Lock order: a thread buffer, then the channel; the traced-id list, then the channel.
 */
final class Capture {
    private Capture() {}

    static final int FLUSH_AT = 32 * 1024;

    // Read on every traced entry and exit; true from the channel's opening to the exit flush.
    static volatile boolean on;

    private static boolean started;
    private static TraceChannel channel;
    private static final ArrayList<ThreadBuffer> buffers = new ArrayList<ThreadBuffer>();
    private static int threads;

    private static final Object tracedLock = new Object();
    private static int[] pendingTraced = new int[256];
    private static int pendingCount;

    private static final ThreadLocal<ThreadBuffer> LOCAL = new ThreadLocal<ThreadBuffer>() {
        @Override
        protected ThreadBuffer initialValue() {
            return newBuffer();
        }
    };

    // Built at start so that the exit flush loads no class of its own while the VM shuts down.
    private static final Thread exitFlush = new Thread(new Runnable() {
        @Override
        public void run() {
            finish();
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
            putInt(head, 0, TraceFormat.MAGIC);
            putInt(head, 4, TraceFormat.VERSION);
            putInt(head, 8, _AgConfig.getHostId());
            head[12] = (byte) (name.length >>> 8);
            head[13] = (byte) name.length;
            System.arraycopy(name, 0, head, 14, name.length);
            synchronized (opened) {
                opened.write(head, head.length);
            }
            synchronized (tracedLock) {
                channel = opened;
                sendTraced();
            }
            Runtime.getRuntime().addShutdownHook(exitFlush);
            on = true;
        } catch (Throwable t) {
            // start runs inside the agent's class-load hook: nothing may escape into the VM there.
            on = false;
            String message = "[ZEV] runtime: capture not started: " + t;
            try {
                java.zev.io._IO.err(message);
            } catch (Throwable noAgent) {
                System.err.println(message);
            }
        }
    }

    static void record(byte kind, int id) {
        ThreadBuffer b = LOCAL.get();
        if (b.busy) return;
        b.busy = true;
        try {
            synchronized (b) {
                if (b.closed) return;
                b.event(kind, id, System.nanoTime());
                if (b.length >= FLUSH_AT) send(b);
            }
        } finally {
            b.busy = false;
        }
    }

    static void exception(String methodName, String methodSig, String classSig, int location,
            Throwable t) {
        ThreadBuffer b = LOCAL.get();
        if (b.busy) return;
        b.busy = true;
        try {
            long nanos = System.nanoTime();
            String exceptionClass = t == null ? "" : t.getClass().getName();
            String message = null;
            try {
                // May run the program's own getMessage: untraced, since this thread is busy.
                message = t == null ? null : t.getMessage();
            } catch (Throwable ignored) {
                message = "(getMessage failed: " + ignored.getClass().getName() + ")";
            }
            if (message != null && message.length() > 500) message = message.substring(0, 500);
            long objectId = ObjectIdentity.of(t);
            synchronized (b) {
                if (b.closed) return;
                b.exception(nanos, methodName, methodSig, classSig, location, exceptionClass,
                        message, objectId);
                if (b.length >= FLUSH_AT) send(b);
            }
        } catch (Throwable ignored) {
            // An exception left here would end the VM (the agent treats it as fatal): the event is
            // dropped instead.
        } finally {
            b.busy = false;
        }
    }

    static void reportTraced(int id) {
        synchronized (tracedLock) {
            if (pendingCount == pendingTraced.length) {
                int[] grown = new int[pendingTraced.length * 2];
                System.arraycopy(pendingTraced, 0, grown, 0, pendingCount);
                pendingTraced = grown;
            }
            pendingTraced[pendingCount++] = id;
            if (channel != null && pendingCount >= 256) sendTraced();
        }
    }

    // Holding tracedLock.
    private static void sendTraced() {
        if (channel == null || pendingCount == 0) return;
        byte[] frame = new byte[5 + 4 * pendingCount];
        frame[0] = TraceFormat.TRACED;
        putInt(frame, 1, pendingCount);
        for (int i = 0; i < pendingCount; i++) putInt(frame, 5 + 4 * i, pendingTraced[i]);
        synchronized (channel) {
            channel.write(frame, frame.length);
        }
        pendingCount = 0;
    }

    // Holding b.
    private static void send(ThreadBuffer b) {
        if (b.length == 0) return;
        byte[] name = ThreadBuffer.utf(b.threadName);
        byte[] head = new byte[11 + name.length];
        head[0] = TraceFormat.BATCH;
        putInt(head, 1, b.thread);
        head[5] = (byte) (name.length >>> 8);
        head[6] = (byte) name.length;
        System.arraycopy(name, 0, head, 7, name.length);
        putInt(head, 7 + name.length, b.length);
        TraceChannel c = channel;
        synchronized (c) {
            if (c.write(head, head.length)) c.write(b.bytes, b.length);
        }
        b.length = 0;
    }

    private static ThreadBuffer newBuffer() {
        // Thread.getName is final: no code of the program runs here.
        String name = Thread.currentThread().getName();
        synchronized (buffers) {
            ThreadBuffer b = new ThreadBuffer(++threads, name);
            buffers.add(b);
            return b;
        }
    }

    /** At VM exit: every thread's last events, the last traced ids, then the end frame. */
    static void finish() {
        on = false;
        ThreadBuffer self = LOCAL.get();
        self.busy = true;
        ThreadBuffer[] all;
        synchronized (buffers) {
            all = buffers.toArray(new ThreadBuffer[0]);
        }
        for (ThreadBuffer b : all) {
            synchronized (b) {
                b.closed = true;
                send(b);
            }
        }
        synchronized (tracedLock) {
            sendTraced();
            TraceChannel c = channel;
            synchronized (c) {
                c.write(new byte[] {TraceFormat.END}, 1);
                c.flush();
            }
        }
    }

    private static void putInt(byte[] b, int at, int v) {
        b[at] = (byte) (v >>> 24);
        b[at + 1] = (byte) (v >>> 16);
        b[at + 2] = (byte) (v >>> 8);
        b[at + 3] = (byte) v;
    }
}
