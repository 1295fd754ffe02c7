package java.zev;

import java.lang.reflect.Method;
import java.zev.io.TraceChannel;

/**
 * The runtime's own thread: every round it sends what each traced thread has published, lets go
 * of the threads that have ended (their chunks back to the pool, a thread-done frame to the
 * collector), and sends the traced ids reported since. Only this thread writes to the channel
 * after the header, so a collector that stops reading stalls it alone; program threads then find
 * no free chunk and lose their events, counted, instead of waiting.
 */
final class Sender implements Runnable {
    private Sender() {}

    static final long ROUND_MILLIS = 100;
    // The exit flush gives up once the collector has taken nothing for this long.
    static final long STALL_MILLIS = 10_000;

    private static final Object lock = new Object();
    // Guarded by lock: the buffers of the live (or not yet let go) threads, chained by the
    // identity hash of their thread, which each holds weakly (see ThreadBuffer.owner).
    private static ThreadBuffer[] held = new ThreadBuffer[64];
    private static int heldCount;
    // When the table holds this many, a new thread first drops the ended threads that never had
    // a chunk (their events were all lost, counted, and the collector never heard of them): while
    // the sender waits on a collector slower than the program's threads come and go, those are
    // nearly all, and the table stays about as large as the chunk pool can fill.
    private static int sweepAt = 1024;
    private static int threads;
    // Threads first seen since the last round: many short threads wake the sender early, so that
    // the ended ones wait little for their release.
    private static int newThreads;
    private static final int EARLY_ROUND = 1024;
    private static boolean closing;
    private static boolean halted;
    private static boolean done;

    private static TraceChannel channel;
    private static Thread thread;
    // Bumped after every write that returned: the exit flush watches it to tell slow from stalled.
    private static volatile long progress;

    // The chunk pool: one free list per size, and a budget for all chunks in use or free.
    private static final Object poolLock = new Object();
    private static final int[] SIZES = {ThreadBuffer.FIRST, ThreadBuffer.FIRST * 8, ThreadBuffer.FIRST * 64,
        ThreadBuffer.LARGEST};
    private static final Chunk[] free = new Chunk[SIZES.length];
    private static long allocated;
    private static long pooledBytes;
    private static long budget = 8L << 20;
    // No chunk can be had: writers count their events lost without taking the pool's lock.
    static volatile boolean full;

    // Thread.isVirtual, looked up at the first thread without a name (virtual threads have none),
    // not at start: a reflective call spins classes (see RuntimeThreads).
    private static volatile boolean virtualLookedUp;
    private static volatile Method isVirtual;
    // Java 8, where RuntimeThreads does not load: set once, so that later threads do not try again.
    private static volatile boolean before9;

    /** The channel the trace goes to; the sender itself starts with the first traced method. */
    static void open(TraceChannel opened) {
        long max = Runtime.getRuntime().maxMemory();
        if (max != Long.MAX_VALUE) budget = Math.max(4L << 20, Math.min(128L << 20, max / 8));
        else budget = 64L << 20;
        channel = opened;
    }

    static void start() {
        Thread t = newThread(new Sender(), "zev-sender");
        t.setDaemon(true);
        synchronized (lock) {
            // The exit flush came first and ended the trace itself.
            if (closing) return;
            thread = t;
        }
        t.start();
    }

    // In the top thread group, and without the creating thread's inheritable thread locals where
    // the VM allows it: their childValue is the program's code.
    static Thread newThread(Runnable r, String name) {
        ThreadGroup g = Thread.currentThread().getThreadGroup();
        try {
            while (g != null && g.getParent() != null) g = g.getParent();
        } catch (Throwable denied) {
            // Keep the group reached.
        }
        if (!before9) {
            try {
                return RuntimeThreads.create(g, r, name);
            } catch (LinkageError java8) {
                before9 = true;
            }
        }
        return new Thread(g, r, name);
    }

    /** The buffer of thread t, the same one however often the program clears t's thread locals. */
    static ThreadBuffer bufferOf(Thread t) {
        synchronized (lock) {
            ThreadBuffer b = heldBuffer(t);
            if (b != null) return b;
        }
        String name = t.getName();  // final: no code of the program runs
        int id;
        synchronized (lock) {
            id = ++threads;
        }
        if (name == null || name.isEmpty()) name = unnamed(t, id);
        synchronized (lock) {
            ThreadBuffer b = heldBuffer(t);
            if (b == null) {
                b = new ThreadBuffer(id, name, t);
                if (heldCount >= sweepAt) {
                    dropEndedEmpty();
                    sweepAt = Math.max(1024, heldCount * 2);
                }
                hold(b);
                if (++newThreads == EARLY_ROUND) lock.notifyAll();
            }
            return b;
        }
    }

    // The table of buffers; all three under lock.
    private static ThreadBuffer heldBuffer(Thread t) {
        int h = System.identityHashCode(t);
        for (ThreadBuffer b = held[h & (held.length - 1)]; b != null; b = b.nextHeld) {
            if (b.ownerHash == h && b.owner.get() == t) return b;
        }
        return null;
    }

    private static void hold(ThreadBuffer b) {
        if (heldCount + 1 > held.length - (held.length >>> 2)) rehash(held.length * 2);
        int i = b.ownerHash & (held.length - 1);
        b.nextHeld = held[i];
        held[i] = b;
        heldCount++;
    }

    private static void dropEndedEmpty() {
        for (int i = 0; i < held.length; i++) {
            ThreadBuffer prev = null;
            for (ThreadBuffer b = held[i]; b != null;) {
                ThreadBuffer next = b.nextHeld;
                // Ended first: a thread seen ended has set head for the last time.
                if (b.ownerEnded() && b.head == null) {
                    if (prev == null) held[i] = next;
                    else prev.nextHeld = next;
                    b.nextHeld = null;
                    heldCount--;
                } else {
                    prev = b;
                }
                b = next;
            }
        }
    }

    private static void letGo(ThreadBuffer gone) {
        int i = gone.ownerHash & (held.length - 1);
        ThreadBuffer prev = null;
        for (ThreadBuffer b = held[i]; b != null; prev = b, b = b.nextHeld) {
            if (b != gone) continue;
            if (prev == null) held[i] = b.nextHeld;
            else prev.nextHeld = b.nextHeld;
            b.nextHeld = null;
            heldCount--;
            // Shrinks after a crowd of short threads has gone.
            if (held.length > 64 && heldCount < held.length >>> 3) rehash(held.length / 2);
            return;
        }
    }

    private static void rehash(int length) {
        ThreadBuffer[] table = new ThreadBuffer[length];
        for (ThreadBuffer head : held) {
            for (ThreadBuffer b = head; b != null;) {
                ThreadBuffer next = b.nextHeld;
                int i = b.ownerHash & (length - 1);
                b.nextHeld = table[i];
                table[i] = b;
                b = next;
            }
        }
        held = table;
    }

    // Virtual threads have no name; they get one from the VM's id so that the reports can fold them.
    @SuppressWarnings("deprecation")  // getId: threadId from Java 19 on, which Java 8 lacks
    private static String unnamed(Thread t, int id) {
        try {
            if (!virtualLookedUp) {
                try {
                    isVirtual = Thread.class.getMethod("isVirtual");
                } catch (NoSuchMethodException before21) {
                    isVirtual = null;
                }
                virtualLookedUp = true;
            }
            Method virtual = isVirtual;
            if (virtual != null && Boolean.TRUE.equals(virtual.invoke(t))) return "virtual-" + t.getId();
        } catch (Throwable e) {
            // Fall through to the runtime's own number.
        }
        return "thread-" + id;
    }

    static Chunk acquire(int need) {
        int k = 0;
        while (k < SIZES.length && SIZES[k] < need) k++;
        synchronized (poolLock) {
            if (k < SIZES.length && free[k] != null) {
                Chunk c = free[k];
                free[k] = c.free;
                c.free = null;
                pooledBytes -= c.bytes.length;
                return c;
            }
            long size = k < SIZES.length ? SIZES[k] : need;
            if (allocated + size > budget) {
                full = true;
                return null;
            }
            allocated += size;
        }
        try {
            return new Chunk(k < SIZES.length ? SIZES[k] : need, k < SIZES.length);
        } catch (OutOfMemoryError e) {
            synchronized (poolLock) {
                allocated -= k < SIZES.length ? SIZES[k] : need;
            }
            throw e;
        }
    }

    private static void recycle(Chunk c) {
        c.length = 0;
        c.sent = 0;
        c.next = null;
        synchronized (poolLock) {
            int k = 0;
            while (k < SIZES.length && SIZES[k] != c.bytes.length) k++;
            // A quarter of the budget may wait in the pool; the rest goes back to the heap.
            if (c.pooled && k < SIZES.length && pooledBytes + c.bytes.length <= budget / 4) {
                c.free = free[k];
                free[k] = c;
                pooledBytes += c.bytes.length;
            } else {
                allocated -= c.bytes.length;
            }
            full = false;
        }
    }

    @Override
    public void run() {
        Capture.markRuntimeThread();
        try {
            while (true) {
                boolean last;
                synchronized (lock) {
                    if (!closing && newThreads < EARLY_ROUND) lock.wait(ROUND_MILLIS);
                    last = closing;
                    newThreads = 0;
                }
                try {
                    round(last);
                    if (last) {
                        end();
                        return;
                    }
                } catch (OutOfMemoryError e) {
                    // The program's heap is full: what is not sent now waits for the next round.
                    if (last) return;
                }
            }
        } catch (Throwable t) {
            Capture.runtimeError("the sender stopped", t);
            Capture.on = false;
        } finally {
            synchronized (lock) {
                done = true;
                lock.notifyAll();
            }
        }
    }

    private static void round(boolean last) {
        ThreadBuffer[] all;
        synchronized (lock) {
            all = new ThreadBuffer[heldCount];
            int n = 0;
            for (ThreadBuffer head : held) {
                for (ThreadBuffer b = head; b != null; b = b.nextHeld) all[n++] = b;
            }
        }
        // Ids first: a method's id is reported when its class registers, before any event of it,
        // so the collector knows every method of the batches that follow (their exceptions too).
        Capture.sendTraced();
        for (ThreadBuffer b : all) {
            b.forgetRecent();
            // Read before the drain: a thread seen ended has published all it will (isAlive orders it).
            boolean ended = b.ownerEnded();
            drain(b, ended);
            if (ended) {
                synchronized (lock) {
                    letGo(b);
                }
                byte[] frame = new byte[5];
                frame[0] = TraceFormat.THREAD_DONE;
                ThreadBuffer.putInt(frame, 1, b.thread);
                write(frame, frame.length);
            }
        }
        Capture.sendTraced();  // and those registered meanwhile
        if (!last) flush();
    }

    private static void drain(ThreadBuffer b, boolean ended) {
        Chunk c = b.cursor;
        if (c == null) {
            c = b.head;
            if (c == null) return;
            b.cursor = c;
        }
        while (true) {
            // next first: once it is set, length is final.
            Chunk n = c.next;
            int length = c.length;
            if (length > c.sent) {
                batch(b, c.bytes, c.sent, length - c.sent);
                c.sent = length;
            }
            if (n == null && !ended) return;
            recycle(c);
            if (n == null) {
                b.cursor = null;
                return;
            }
            c = n;
            b.cursor = c;
        }
    }

    private static void batch(ThreadBuffer b, byte[] bytes, int from, int length) {
        if (channel.failed()) {
            Lost.add(Lost.CHANNEL, events(bytes, from, length));
            return;
        }
        byte[] name = ThreadBuffer.utf(b.threadName);
        byte[] head = new byte[11 + name.length];
        head[0] = TraceFormat.BATCH;
        ThreadBuffer.putInt(head, 1, b.thread);
        head[5] = (byte) (name.length >>> 8);
        head[6] = (byte) name.length;
        System.arraycopy(name, 0, head, 7, name.length);
        ThreadBuffer.putInt(head, 7 + name.length, length);
        if (!write(head, head.length) || !write(bytes, from, length)) {
            Lost.add(Lost.CHANNEL, events(bytes, from, length));
        }
    }

    // How many events a run of wire bytes holds (descriptions are none), for the count of what a
    // failed channel lost.
    private static long events(byte[] b, int from, int length) {
        long n = 0;
        int end = from + length;
        for (int p = from; p < end;) {
            int size = TraceFormat.length(b, p, end);
            if (size <= 0) break;
            if (b[p] != TraceFormat.OBJECT) n++;
            p += size;
        }
        return n;
    }

    static boolean write(byte[] bytes, int length) {
        return write(bytes, 0, length);
    }

    private static boolean write(byte[] bytes, int from, int length) {
        boolean ok = channel.write(bytes, from, length);
        progress++;
        if (!ok) Capture.on = false;
        return ok;
    }

    private static void flush() {
        channel.flush();
        progress++;
    }

    // After the last round: the lost counts, how the run ended, and the end frame.
    private static void end() {
        for (int r = 0; r < Lost.REASONS.length; r++) {
            long n = Lost.takeNew(r);
            if (n == 0) continue;
            byte[] reason = ThreadBuffer.utf(Lost.REASONS[r]);
            byte[] frame = new byte[11 + reason.length];
            frame[0] = TraceFormat.LOST;
            frame[1] = (byte) (reason.length >>> 8);
            frame[2] = (byte) reason.length;
            System.arraycopy(reason, 0, frame, 3, reason.length);
            ThreadBuffer.putInt(frame, 3 + reason.length, (int) (n >>> 32));
            ThreadBuffer.putInt(frame, 7 + reason.length, (int) n);
            write(frame, frame.length);
        }
        boolean halt;
        synchronized (lock) {
            halt = halted;
        }
        if (halt) write(new byte[] {TraceFormat.HALT}, 1);
        write(new byte[] {TraceFormat.END}, 1);
        flush();
    }

    /**
     * The last round, for the exit flush (or a halt): waits for it while the collector keeps
     * taking bytes, and gives up once it has taken nothing for STALL_MILLIS. False if it gave up.
     */
    static boolean finish(boolean halt) throws InterruptedException {
        long seen;
        boolean noSender;
        boolean buffers;
        synchronized (lock) {
            if (channel == null) return true;
            closing = true;
            halted = halt;
            lock.notifyAll();
            seen = progress;
            noSender = thread == null;
            buffers = heldCount > 0;
        }
        if (noSender) {
            // Nothing was traced (or the sender was still being made): the last round is written
            // here. With no thread's buffer it is the ids reported after a failed start, if any,
            // and the end.
            if (buffers) round(true);
            else Capture.sendTraced();
            end();
            return true;
        }
        long quiet = System.currentTimeMillis();
        synchronized (lock) {
            while (!done) {
                lock.wait(50);
                long now = System.currentTimeMillis();
                long p = progress;
                if (p != seen) {
                    seen = p;
                    quiet = now;
                } else if (now - quiet >= STALL_MILLIS) {
                    return false;
                }
            }
        }
        return true;
    }
}
