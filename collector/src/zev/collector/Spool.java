package zev.collector;

import java.io.Closeable;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.FileStore;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Consumer;

/**
 * The bytes a trace channel has sent and its decoding has not read yet, in the order they came. A
 * thread of its own reads the socket as fast as the runtime sends, so that the runtime's buffers
 * drain at socket speed however slowly the database takes the events in. Up to a bound the bytes
 * wait in memory, past it in files beside the trace database, each unlinked as it is opened (no
 * exit, not even a kill, leaves one behind) and closed once read, while the disk keeps a reserve
 * free for the database. Once the disk has no room the spool says so once and reads no faster than
 * it is read: the runtime then counts what it cannot buffer as lost, as it would without a spool.
 *
 * The decoding thread alone reads (read, available); close ends the spool from that thread too.
 */
final class Spool extends InputStream {
    /** Bytes per piece of the spool: one socket read fills part of one. */
    static final int CHUNK = Integer.getInteger("zev.spool.chunk", 256 << 10);
    /** Bytes in memory at most (at most an eighth of the heap). */
    static final long MEMORY = Long.getLong("zev.spool.memory", 64L << 20);
    /** Bytes per file at most: a file read to its end is closed, its space given back. */
    static final long SEGMENT = Long.getLong("zev.spool.segment", 64L << 20);
    /** Free bytes the spool's files leave on their disk. */
    static final long RESERVE = Long.getLong("zev.spool.reserve", 512L << 20);

    private static final AtomicLong NAMES = new AtomicLong();

    /** A piece of the stream: in memory (data), or in a file (its position in the segment). */
    private static final class Chunk {
        final byte[] data;
        final Segment segment;
        final long position;
        int length;      // guarded by lock: the open piece in memory grows as bytes come
        boolean sealed;  // guarded by lock: no byte comes to it any more

        Chunk(byte[] data, Segment segment, long position, int length) {
            this.data = data;
            this.segment = segment;
            this.position = position;
            this.length = length;
        }
    }

    /** One spool file; closed (and so deleted) once sealed and read. */
    private static final class Segment {
        final FileChannel channel;
        long written;   // the spool thread's alone
        int unread;     // guarded by lock
        boolean sealed; // guarded by lock

        Segment(FileChannel channel) {
            this.channel = channel;
        }
    }

    private final InputStream source;
    private final Closeable connection;
    private final Path dir;
    private final long memory;
    private final int chunk;
    private final long segmentBytes;
    private final long reserve;
    private final Consumer<String> say;
    private final Thread thread;
    /** Named in the line said when the disk is full: the trace, once its header is read. */
    volatile String who;

    /** Bytes from the source, and bytes the reader has taken up (a piece at a time). */
    private volatile long received;
    private volatile long taken;

    private final Object lock = new Object();
    // Guarded by lock.
    private final ArrayDeque<Chunk> queue = new ArrayDeque<>();
    private final ArrayDeque<byte[]> spares = new ArrayDeque<>();
    private final List<Segment> segments = new ArrayList<>();
    private long memoryHeld;  // bytes of the pieces in memory, queued or being read
    private boolean ended;
    private IOException failure;
    private boolean closed;
    private boolean diskFull;

    // The reader's: the piece being read, its bytes, how far they are read and readable.
    private Chunk current;
    private byte[] bytes = new byte[0];
    private int at;
    private int limit;
    private byte[] fromFile;

    /** A spool with the bounds of the system properties (memory at most an eighth of the heap). */
    static Spool start(InputStream source, Closeable connection, Path dir, Consumer<String> say) {
        long heap = Runtime.getRuntime().maxMemory();
        long memory = heap == Long.MAX_VALUE ? MEMORY : Math.min(MEMORY, heap / 8);
        return new Spool(source, connection, dir, memory, CHUNK, SEGMENT, RESERVE, say);
    }

    /**
     * Starts reading the source at once. Closing the connection must end a read of the source
     * that blocks; what cannot be stored is said, in one line, through say.
     */
    Spool(InputStream source, Closeable connection, Path dir, long memory, int chunk, long segmentBytes, long reserve,
            Consumer<String> say) {
        this.source = source;
        this.connection = connection;
        this.dir = dir;
        this.chunk = chunk;
        this.memory = Math.max(memory, chunk);
        this.segmentBytes = Math.max(segmentBytes, chunk);
        this.reserve = reserve;
        this.say = say;
        thread = new Thread(this::fill, "zev-spool");
        thread.setDaemon(true);
        thread.start();
    }

    // ---- the reading side (the decoding thread) ----

    @Override
    public int read() throws IOException {
        if (at < limit || more()) return bytes[at++] & 0xFF;
        return -1;
    }

    @Override
    public int read(byte[] b, int off, int len) throws IOException {
        if (len == 0) return 0;
        if (at >= limit && !more()) return -1;
        int n = Math.min(len, limit - at);
        System.arraycopy(bytes, at, b, off, n);
        at += n;
        return n;
    }

    /** What can be read without waiting (some of it: the piece at hand, else the next). */
    @Override
    public int available() {
        if (at < limit) return limit - at;
        synchronized (lock) {
            if (current != null && current.data != null && current.length > at) return current.length - at;
            Chunk next = queue.peek();
            return next == null ? 0 : next.length;
        }
    }

    /**
     * Whether more than a few pieces wait beyond the one being read: the database is behind the
     * trace. Any thread may ask.
     */
    boolean backlogged() {
        return received - taken > 4L * chunk;
    }

    /** Waits for bytes past those read; false at the end of the stream, its failure thrown there. */
    private boolean more() throws IOException {
        Chunk file;
        synchronized (lock) {
            while (true) {
                if (closed) throw new IOException("the spool is closed");
                if (current != null) {
                    if (current.data != null && current.length > limit) {
                        taken += current.length - limit;
                        limit = current.length;
                        return true;
                    }
                    if (!current.sealed) {
                        waitOn();
                        continue;
                    }
                    if (current.data != null) release(current.data);
                    current = null;
                }
                Chunk next = queue.poll();
                if (next == null) {
                    if (ended) {
                        if (failure != null) throw failure;
                        return false;
                    }
                    waitOn();
                    continue;
                }
                current = next;
                at = 0;
                limit = 0;
                if (next.data != null) {
                    bytes = next.data;
                    continue;
                }
                file = next;
                break;
            }
        }
        // A piece in a file, read outside the lock: the spool thread writes only past it.
        if (fromFile == null) fromFile = new byte[chunk];
        ByteBuffer into = ByteBuffer.wrap(fromFile, 0, file.length);
        try {
            while (into.hasRemaining()) {
                if (file.segment.channel.read(into, file.position + into.position()) < 0) {
                    throw new IOException("the spool file ended early");
                }
            }
        } catch (IOException e) {
            throw new IOException("cannot read the spool file: " + e.getMessage(), e);
        }
        bytes = fromFile;
        limit = file.length;
        taken += limit;
        synchronized (lock) {
            file.segment.unread--;
            drop(file.segment);
        }
        if (limit == 0) return more();
        return true;
    }

    private void waitOn() throws IOException {
        try {
            lock.wait();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IOException("interrupted while waiting for the trace channel");
        }
    }

    /** Under lock: a piece in memory is read; its room goes back to the spool thread. */
    private void release(byte[] data) {
        memoryHeld -= data.length;
        if (spares.size() < 4) spares.push(data);
        lock.notifyAll();
    }

    /** Under lock: a file sealed and read is closed, which deletes it. */
    private void drop(Segment s) {
        if (!s.sealed || s.unread > 0 || !segments.remove(s)) return;
        try {
            s.channel.close();
        } catch (IOException e) {
            // Its space comes back when the process ends.
        }
    }

    /**
     * Stops the spool thread (closing the connection) and deletes its files; what was not read is
     * gone. Only the reader calls it.
     */
    @Override
    public void close() {
        synchronized (lock) {
            if (closed) return;
            closed = true;
            lock.notifyAll();
        }
        try {
            connection.close();
        } catch (IOException e) {
            // Closed as far as it can be: the spool thread's read ends either way.
        }
        TraceStore.joinUninterruptibly(thread);
        synchronized (lock) {
            for (Segment s : segments) {
                try {
                    s.channel.close();
                } catch (IOException e) {
                    // as in drop
                }
            }
            segments.clear();
            queue.clear();
            spares.clear();
            current = null;
        }
    }

    // ---- the spool thread ----

    private void fill() {
        Chunk open = null;     // the piece in memory being filled (queued already)
        byte[] spill = null;   // bytes bound for a file, not queued yet
        int spilled = 0;
        Segment segment = null;
        byte[] spillBuffer = null;
        try {
            while (true) {
                if (spill == null && (open == null || open.length == open.data.length)) {
                    synchronized (lock) {
                        if (open != null) open.sealed = true;
                        open = null;
                        while (diskFull && memoryHeld + chunk > memory && !closed) lock.wait();
                        if (closed) return;
                        if (memoryHeld + chunk <= memory) {
                            open = new Chunk(spare(), null, 0, 0);
                            memoryHeld += chunk;
                            queue.add(open);
                            lock.notifyAll();
                        }
                    }
                    if (open != null) {
                        segment = seal(segment);
                    } else {
                        // One buffer for every piece bound for a file (but one that stays in memory).
                        if (spillBuffer == null) spillBuffer = new byte[chunk];
                        spill = spillBuffer;
                        spilled = 0;
                    }
                }
                if (open != null) {
                    int n = source.read(open.data, open.length, open.data.length - open.length);
                    if (n < 0) break;
                    synchronized (lock) {
                        open.length += n;
                        lock.notifyAll();
                    }
                    received += n;
                } else {
                    int n = source.read(spill, spilled, spill.length - spilled);
                    if (n < 0) break;
                    spilled += n;
                    received += n;
                    // Before a read that may wait: what came is queued, so that a quiet channel is read on.
                    if (spilled == spill.length || source.available() == 0) {
                        segment = spillOut(segment, spill, spilled);
                        if (segment == null) {
                            spillBuffer = null;
                            if (!held(spill, spilled)) return;
                        }
                        spill = null;
                        spilled = 0;
                    }
                }
            }
            if (spill != null && spilled > 0) {
                segment = spillOut(segment, spill, spilled);
                if (segment == null && !held(spill, spilled)) return;
            }
            end(null, open, segment);
        } catch (IOException e) {
            if (spill != null && spilled > 0) {
                try {
                    segment = spillOut(segment, spill, spilled);
                    if (segment == null) held(spill, spilled);
                } catch (InterruptedException | IOException again) {
                    // The failure below is what the reader is told.
                }
            }
            end(e, open, segment);
        } catch (InterruptedException e) {
            end(new IOException("interrupted while reading the trace channel"), open, segment);
        } catch (RuntimeException | Error e) {
            end(new IOException("the spool failed: " + e, e), open, segment);
        }
    }

    private byte[] spare() {
        byte[] b = spares.poll();
        return b != null ? b : new byte[chunk];
    }

    private void end(IOException e, Chunk open, Segment segment) {
        synchronized (lock) {
            if (open != null) open.sealed = true;
            if (segment != null) {
                segment.sealed = true;
                drop(segment);
            }
            failure = e;
            ended = true;
            lock.notifyAll();
        }
    }

    private Segment seal(Segment s) {
        if (s == null) return null;
        synchronized (lock) {
            s.sealed = true;
            drop(s);
        }
        return null;
    }

    /**
     * Writes the bytes to a spool file and queues them; returns the file to write on, or null
     * when the disk has no room for them (said once): they are still to be queued then.
     */
    private Segment spillOut(Segment segment, byte[] data, int length) throws IOException {
        if (diskFull) return null;
        if (segment != null && segment.written + length > segmentBytes) segment = seal(segment);
        long free = -1;
        try {
            FileStore store = Files.getFileStore(dir);
            free = store.getUsableSpace();
            if (free - length < reserve) {
                return full(segment, (free >> 20) + " MiB free, " + (reserve >> 20) + " MiB kept for the database");
            }
            if (segment == null) segment = open();
            if (segment == null) return null;
            ByteBuffer from = ByteBuffer.wrap(data, 0, length);
            while (from.hasRemaining()) segment.channel.write(from, segment.written + from.position());
        } catch (IOException e) {
            return full(segment, TraceStore.oneLine(e));
        }
        Chunk c = new Chunk(null, segment, segment.written, length);
        c.sealed = true;
        segment.written += length;
        synchronized (lock) {
            segment.unread++;
            queue.add(c);
            lock.notifyAll();
        }
        return segment;
    }

    private Segment open() throws IOException {
        Path file = dir.resolve(".zev-spool-" + ProcessHandle.current().pid() + "-" + NAMES.incrementAndGet());
        FileChannel channel = FileChannel.open(file, StandardOpenOption.CREATE_NEW, StandardOpenOption.READ,
                StandardOpenOption.WRITE, StandardOpenOption.DELETE_ON_CLOSE);
        Segment s = new Segment(channel);
        synchronized (lock) {
            if (closed) {
                channel.close();
                return null;
            }
            segments.add(s);
        }
        return s;
    }

    private Segment full(Segment segment, String why) {
        seal(segment);
        synchronized (lock) {
            diskFull = true;
        }
        String name = who;
        say.accept((name == null ? "trace channel" : name) + ": cannot keep the trace's backlog on disk in " + dir
                + " (" + why + "); from now on the trace is read only as fast as the database takes it in, and what"
                + " the runtime cannot hold meanwhile is counted lost");
        return null;
    }

    /** With the disk full: the bytes wait in memory, once there is room for them. False once closed. */
    private boolean held(byte[] data, int length) throws InterruptedException {
        synchronized (lock) {
            while (memoryHeld + data.length > memory && !closed) lock.wait();
            if (closed) return false;
            Chunk c = new Chunk(data, null, 0, length);
            c.sealed = true;
            memoryHeld += data.length;
            queue.add(c);
            lock.notifyAll();
        }
        return true;
    }
}
