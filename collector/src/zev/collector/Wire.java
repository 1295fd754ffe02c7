package zev.collector;

import java.io.EOFException;
import java.io.FilterInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;

/** Big-endian reads and writes of the collector protocols; a UTF is a u16 length and its bytes. */
final class Wire {
    private Wire() {}

    /** An input stream that counts what it has delivered, for messages about truncated input. */
    static final class CountingInput extends FilterInputStream {
        long count;

        CountingInput(InputStream in) {
            super(in);
        }

        @Override
        public int read() throws IOException {
            int b = super.read();
            if (b >= 0) count++;
            return b;
        }

        @Override
        public int read(byte[] b, int off, int len) throws IOException {
            int n = super.read(b, off, len);
            if (n > 0) count += n;
            return n;
        }
    }

    static int readByte(InputStream in) throws IOException {
        int b = in.read();
        if (b < 0) throw new EOFException();
        return b;
    }

    static void readFully(InputStream in, byte[] buffer) throws IOException {
        readFully(in, buffer, buffer.length);
    }

    /** Fills the first length bytes of the buffer. */
    static void readFully(InputStream in, byte[] buffer, int length) throws IOException {
        int at = 0;
        while (at < length) {
            int n = in.read(buffer, at, length - at);
            if (n < 0) throw new EOFException();
            at += n;
        }
    }

    static int readShort(InputStream in) throws IOException {
        return (readByte(in) << 8) | readByte(in);
    }

    static int readInt(InputStream in) throws IOException {
        return (readByte(in) << 24) | (readByte(in) << 16) | (readByte(in) << 8) | readByte(in);
    }

    static long readLong(InputStream in) throws IOException {
        return ((long) readInt(in) << 32) | (readInt(in) & 0xFFFFFFFFL);
    }

    static String readUtf(InputStream in) throws IOException {
        byte[] b = new byte[readShort(in)];
        readFully(in, b);
        return new String(b, StandardCharsets.UTF_8);
    }

    static void writeByte(OutputStream out, int v) throws IOException {
        out.write(v);
    }

    static void writeInt(OutputStream out, int v) throws IOException {
        out.write(new byte[] {(byte) (v >>> 24), (byte) (v >>> 16), (byte) (v >>> 8), (byte) v});
    }

    static void writeUtf(OutputStream out, String text) throws IOException {
        byte[] b = text.getBytes(StandardCharsets.UTF_8);
        if (b.length > 0xFFFF) throw new IOException("text too long for the wire: " + b.length + " bytes");
        out.write(b.length >>> 8);
        out.write(b.length);
        out.write(b);
    }

    /** Big-endian reads out of a byte array (a batch of the trace channel). */
    static final class Bytes {
        // One load each where the JIT can (a batch's events are most of what the collector reads).
        private static final java.lang.invoke.VarHandle INT =
                java.lang.invoke.MethodHandles.byteArrayViewVarHandle(int[].class, java.nio.ByteOrder.BIG_ENDIAN);
        private static final java.lang.invoke.VarHandle LONG =
                java.lang.invoke.MethodHandles.byteArrayViewVarHandle(long[].class, java.nio.ByteOrder.BIG_ENDIAN);

        final byte[] b;
        final int end;  // bytes of b that are the batch's
        int at;

        Bytes(byte[] b, int length) {
            this.b = b;
            this.end = length;
        }

        boolean more() {
            return at < end;
        }

        private void need(int n) throws IOException {
            if (at + n > end) throw new EOFException();
        }

        int u8() throws IOException {
            need(1);
            return b[at++] & 0xFF;
        }

        int u16() throws IOException {
            need(2);
            int v = ((b[at] & 0xFF) << 8) | (b[at + 1] & 0xFF);
            at += 2;
            return v;
        }

        int i32() throws IOException {
            need(4);
            int v = (int) INT.get(b, at);
            at += 4;
            return v;
        }

        long i64() throws IOException {
            need(8);
            long v = (long) LONG.get(b, at);
            at += 8;
            return v;
        }

        String utf() throws IOException {
            need(2);
            int n = ((b[at] & 0xFF) << 8) | (b[at + 1] & 0xFF);
            at += 2;
            need(n);
            String s = new String(b, at, n, StandardCharsets.UTF_8);
            at += n;
            return s;
        }
    }
}
