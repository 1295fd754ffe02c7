package java.zev;

import java.nio.charset.Charset;

/** One thread's events, in wire form, waiting for the next batch. Guarded by its own monitor. */
final class ThreadBuffer {
    private static final Charset UTF8 = Charset.forName("UTF-8");

    final int thread;
    final String threadName;
    // Set while the runtime works on this thread: whatever it calls is not traced again.
    boolean busy;
    boolean closed;
    byte[] bytes = new byte[Capture.FLUSH_AT + 512];
    int length;

    ThreadBuffer(int thread, String threadName) {
        this.thread = thread;
        this.threadName = threadName;
    }

    void event(byte kind, int id, long nanos) {
        ensure(13);
        bytes[length++] = kind;
        putInt(id);
        putLong(nanos);
    }

    void exception(long nanos, String methodName, String methodSig, String classSig, int location,
            String exceptionClass, String message, long objectId) {
        byte[][] texts = {utf(methodName), utf(methodSig), utf(classSig), utf(exceptionClass),
                utf(message)};
        int size = 1 + 8 + 4 + 8;
        for (byte[] t : texts) size += 2 + t.length;
        ensure(size);
        bytes[length++] = TraceFormat.EXCEPTION;
        putLong(nanos);
        putUtf(texts[0]);
        putUtf(texts[1]);
        putUtf(texts[2]);
        putInt(location);
        putUtf(texts[3]);
        putUtf(texts[4]);
        putLong(objectId);
    }

    static byte[] utf(String text) {
        if (text == null) return new byte[0];
        byte[] b = text.getBytes(UTF8);
        if (b.length <= 0xFFFF) return b;
        byte[] cut = new byte[0xFFFF];
        System.arraycopy(b, 0, cut, 0, cut.length);
        return cut;
    }

    private void ensure(int more) {
        if (length + more <= bytes.length) return;
        byte[] grown = new byte[Math.max(bytes.length * 2, length + more)];
        System.arraycopy(bytes, 0, grown, 0, length);
        bytes = grown;
    }

    private void putUtf(byte[] b) {
        bytes[length++] = (byte) (b.length >>> 8);
        bytes[length++] = (byte) b.length;
        System.arraycopy(b, 0, bytes, length, b.length);
        length += b.length;
    }

    private void putInt(int v) {
        bytes[length++] = (byte) (v >>> 24);
        bytes[length++] = (byte) (v >>> 16);
        bytes[length++] = (byte) (v >>> 8);
        bytes[length++] = (byte) v;
    }

    private void putLong(long v) {
        putInt((int) (v >>> 32));
        putInt((int) v);
    }
}
