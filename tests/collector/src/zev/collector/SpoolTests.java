package zev.collector;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The spool of a trace channel with small bounds: the bytes come out as they went in, through
 * memory and files; the files hold the backlog past memory, none is seen in the directory and
 * each is gone once read (or once the spool is closed); the ends of the source reach the reader
 * after the bytes before them; a full disk holds the source back instead of losing bytes.
 */
final class SpoolTests {
    private static final int CHUNK = 16 << 10;
    private static final long MEMORY = 64 << 10;
    private static final long SEGMENT = 128 << 10;

    @TempDir
    Path dir;

    private final List<String> said = new CopyOnWriteArrayList<>();

    /** A source of the given bytes that may fail at its end, and tells how far it has been read. */
    private static final class Source extends InputStream {
        final ByteArrayInputStream in;
        final IOException failure;
        volatile long delivered;
        final CountDownLatch ended = new CountDownLatch(1);

        Source(byte[] bytes, IOException failure) {
            in = new ByteArrayInputStream(bytes);
            this.failure = failure;
        }

        @Override
        public int read() throws IOException {
            byte[] b = new byte[1];
            return read(b, 0, 1) < 0 ? -1 : b[0] & 0xFF;
        }

        @Override
        public int read(byte[] b, int off, int len) throws IOException {
            // Short reads, as a socket gives them.
            int n = in.read(b, off, Math.min(len, 5000));
            if (n > 0) {
                delivered += n;
                return n;
            }
            ended.countDown();
            if (failure != null) throw failure;
            return -1;
        }

        @Override
        public int available() {
            return in.available() > 0 ? 1 : 0;
        }
    }

    private Spool spool(InputStream source, long reserve) {
        return new Spool(source, () -> {}, dir, MEMORY, CHUNK, SEGMENT, reserve, said::add);
    }

    private static byte[] data(int n) {
        byte[] b = new byte[n];
        new Random(n).nextBytes(b);
        return b;
    }

    /** The spool files this process holds open (deleted from their directory as they are opened). */
    private static List<Path> spoolFiles() throws IOException {
        List<Path> open = new ArrayList<>();
        try (var fds = Files.list(Path.of("/proc/self/fd"))) {
            for (Path fd : (Iterable<Path>) fds::iterator) {
                try {
                    if (Files.readSymbolicLink(fd).toString().contains("/.zev-spool-")) open.add(fd);
                } catch (IOException gone) {
                    // closed meanwhile, or the listing's own
                }
            }
        }
        return open;
    }

    private static long bytesIn(List<Path> files) throws IOException {
        long n = 0;
        for (Path f : files) n += Files.size(f);
        return n;
    }

    /** Reads to the end in reads of varied sizes, single bytes among them. */
    private static byte[] readAll(InputStream in, int limit) throws IOException {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        byte[] b = new byte[7919];
        int step = 0;
        while (out.size() < limit) {
            if (step++ % 3 == 0) {
                int c = in.read();
                if (c < 0) break;
                out.write(c);
            } else {
                int n = in.read(b, 0, Math.min(b.length - step % 100, limit - out.size()));
                if (n < 0) break;
                out.write(b, 0, n);
            }
        }
        return out.toByteArray();
    }

    private static void await(CountDownLatch latch) throws InterruptedException {
        check(latch.await(60, TimeUnit.SECONDS), "the source read to its end within 60 s");
    }

    /**
     * A backlog far past memory: the source is read to its end before anything is taken, the
     * rest waits in files (none in the directory), and the bytes come out in order, each file
     * closed once read.
     */
    @Test
    void backlogThroughFiles() throws Exception {
        byte[] sent = data(3 << 20);
        Source source = new Source(sent, null);
        try (Spool spool = spool(source, 0)) {
            await(source.ended);
            List<Path> files = spoolFiles();
            check(files.size() >= sent.length / SEGMENT - 2, "the backlog in files: " + files.size());
            long onDisk = bytesIn(files);
            check(onDisk >= sent.length - MEMORY - CHUNK && onDisk <= sent.length,
                    "what memory does not hold is on disk: " + onDisk);
            try (var left = Files.list(dir)) {
                check(left.count() == 0, "no spool file in the directory");
            }
            byte[] half = readAll(spool, sent.length / 2);
            check(spoolFiles().size() < files.size() - 5, "the files read are closed");
            byte[] rest = readAll(spool, Integer.MAX_VALUE);
            check(Arrays.equals(concat(half, rest), sent), "the bytes in the order sent");
            check(spool.read() == -1 && spool.read(new byte[4], 0, 4) == -1, "the end, and the end again");
            check(spoolFiles().isEmpty(), "every file closed once read");
        }
        check(said.isEmpty(), "nothing said: " + said);
    }

    /**
     * How the source ends reaches the reader once the bytes before it are read, memory and
     * files alike; a spool closed with a backlog left closes its files.
     */
    @Test
    void endsOfTheSource() throws Exception {
        Object[][] cases = {
            {"at its end", 200, null},
            {"failing in memory", 1000, new IOException("Connection reset")},
            {"failing after a backlog in files", 1 << 20, new IOException("Connection reset")},
            {"at its end after a backlog in files", (1 << 20) + 7, null},
        };
        for (Object[] k : cases) {
            byte[] sent = data((int) k[1]);
            IOException failure = (IOException) k[2];
            Source source = new Source(sent, failure);
            try (Spool spool = spool(source, 0)) {
                await(source.ended);
                byte[] got = readAll(spool, sent.length);
                check(Arrays.equals(got, sent), k[0] + ": every byte before the end");
                IOException thrown = null;
                int end = 0;
                try {
                    end = spool.read();
                } catch (IOException e) {
                    thrown = e;
                }
                if (failure == null) {
                    check(end == -1 && thrown == null, k[0] + ": the end of the stream");
                } else {
                    check(thrown != null && "Connection reset".equals(thrown.getMessage()),
                            k[0] + ": the source's failure, as it was: " + thrown);
                }
            }
            check(spoolFiles().isEmpty(), k[0] + ": no file left");
        }
        // Closed with its backlog unread, and with the spool thread waiting on a source that sends no more.
        Source big = new Source(data(1 << 20), null);
        Spool left = spool(big, 0);
        await(big.ended);
        check(!spoolFiles().isEmpty(), "a backlog in files");
        left.close();
        check(spoolFiles().isEmpty(), "closed with the spool");
        CountDownLatch closed = new CountDownLatch(1);
        InputStream silent = new InputStream() {
            @Override
            public int read() throws IOException {
                try {
                    closed.await();
                } catch (InterruptedException e) {
                    throw new IOException(e);
                }
                throw new IOException("Socket closed");
            }
        };
        Spool waiting = new Spool(silent, closed::countDown, dir, MEMORY, CHUNK, SEGMENT, 0, said::add);
        waiting.close();
        check(closed.getCount() == 0, "the connection closed, which ends the spool thread's read");
        check(said.isEmpty(), "nothing said: " + said);
    }

    /**
     * No room on the disk (more kept free than there is): one line, and the source is read no
     * further than memory holds until the reader takes bytes; none is lost.
     */
    @Test
    void diskFull() throws Exception {
        byte[] sent = data(1 << 20);
        Source source = new Source(sent, null);
        try (Spool spool = spool(source, Long.MAX_VALUE)) {
            spool.who = "trace of full (host 3)";
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
            while (said.isEmpty()) {
                check(System.nanoTime() < deadline, "the full disk said within 60 s");
                Thread.sleep(5);
            }
            Thread.sleep(300);
            check(source.delivered <= MEMORY + CHUNK, "the source held back: " + source.delivered);
            check(spoolFiles().isEmpty(), "no file");
            byte[] got = readAll(spool, Integer.MAX_VALUE);
            check(Arrays.equals(got, sent), "every byte, in order");
        }
        check(said.size() == 1, "one line: " + said);
        contains(said.get(0), "trace of full (host 3): cannot keep the trace's backlog on disk in " + dir
                + " (", "the line names the trace and the directory");
        contains(said.get(0), " MiB kept for the database); from now on the trace is read only as fast as"
                + " the database takes it in, and what the runtime cannot hold meanwhile is counted lost",
                "and says what follows");
    }

    private static void check(boolean ok, String what) {
        if (!ok) throw new AssertionError(what);
    }

    private static void contains(String text, String part, String what) {
        if (!text.contains(part)) throw new AssertionError(what + ": missing \"" + part + "\" in:\n" + text);
    }

    private static byte[] concat(byte[] a, byte[] b) {
        byte[] c = Arrays.copyOf(a, a.length + b.length);
        System.arraycopy(b, 0, c, a.length, b.length);
        return c;
    }
}
