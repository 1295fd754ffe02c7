package java.zev;

import java.nio.charset.Charset;

/**
 * One VM thread's events in wire form, in a chain of chunks: the first small, the later ones
 * larger, so that a short thread holds little. Written by its thread alone, without a lock; the
 * sender reads what is published and recycles the chunks the thread has left behind.
 */
final class ThreadBuffer {
    private static final Charset UTF8 = Charset.forName("UTF-8");

    static final int FIRST = 256;
    static final int LARGEST = 32 * 1024;

    final int thread;
    final String threadName;
    final Thread owner;  // null for the stand-in of the runtime's own threads
    // Set while the runtime works on this thread: whatever it calls is not traced again.
    boolean busy;
    private Chunk chunk;
    private int at;
    // The first chunk, once there is one: where the sender starts.
    volatile Chunk head;
    // Sender only: the oldest chunk it has not recycled yet.
    Chunk cursor;

    ThreadBuffer(int thread, String threadName, Thread owner) {
        this.thread = thread;
        this.threadName = threadName;
        this.owner = owner;
    }

    void event(byte kind, int id, long nanos) {
        Chunk c = chunk;
        int p = at;
        if (c == null || p + 13 > c.bytes.length) {
            c = next(13);
            if (c == null) return;
            p = 0;
        }
        byte[] b = c.bytes;
        b[p] = kind;
        putInt(b, p + 1, id);
        putInt(b, p + 5, (int) (nanos >>> 32));
        putInt(b, p + 9, (int) nanos);
        at = p + 13;
        c.publish(p + 13);
    }

    void exception(long nanos, String methodName, String methodSig, String classSig, int location,
            String exceptionClass, String message, long objectId) {
        byte[][] texts = {utf(methodName), utf(methodSig), utf(classSig), utf(exceptionClass),
                utf(message)};
        int size = 1 + 8 + 4 + 8;
        for (byte[] t : texts) size += 2 + t.length;
        Chunk c = chunk;
        int p = at;
        if (c == null || p + size > c.bytes.length) {
            c = next(size);
            if (c == null) return;
            p = 0;
        }
        byte[] b = c.bytes;
        b[p++] = TraceFormat.EXCEPTION;
        putInt(b, p, (int) (nanos >>> 32));
        putInt(b, p + 4, (int) nanos);
        p += 8;
        p = putUtf(b, p, texts[0]);
        p = putUtf(b, p, texts[1]);
        p = putUtf(b, p, texts[2]);
        putInt(b, p, location);
        p += 4;
        p = putUtf(b, p, texts[3]);
        p = putUtf(b, p, texts[4]);
        putInt(b, p, (int) (objectId >>> 32));
        putInt(b, p + 4, (int) objectId);
        p += 8;
        at = p;
        c.publish(p);
    }

    /** The chunk after the current one, with room for need bytes; null (one event lost) if none. */
    private Chunk next(int need) {
        if (Sender.full) {
            Lost.add(Lost.BACKLOG, 1);
            return null;
        }
        int size = chunk == null ? FIRST : Math.min(LARGEST, chunk.bytes.length * 8);
        Chunk n = Sender.acquire(Math.max(size, need));
        if (n == null) {
            Lost.add(Lost.BACKLOG, 1);
            return null;
        }
        // The old chunk's last event is published already; linking it seals it for the sender.
        if (chunk == null) head = n;
        else chunk.next = n;
        chunk = n;
        at = 0;
        return n;
    }

    static byte[] utf(String text) {
        if (text == null) return new byte[0];
        byte[] b = text.getBytes(UTF8);
        if (b.length <= 0xFFFF) return b;
        byte[] cut = new byte[0xFFFF];
        System.arraycopy(b, 0, cut, 0, cut.length);
        return cut;
    }

    private static int putUtf(byte[] to, int p, byte[] text) {
        to[p] = (byte) (text.length >>> 8);
        to[p + 1] = (byte) text.length;
        System.arraycopy(text, 0, to, p + 2, text.length);
        return p + 2 + text.length;
    }

    static void putInt(byte[] b, int at, int v) {
        b[at] = (byte) (v >>> 24);
        b[at + 1] = (byte) (v >>> 16);
        b[at + 2] = (byte) (v >>> 8);
        b[at + 3] = (byte) v;
    }
}
