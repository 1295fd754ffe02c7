import java.io.BufferedOutputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.ResultSet;
import java.sql.Statement;
import java.util.ArrayList;
import java.util.List;
import java.util.Properties;
import java.util.concurrent.TimeUnit;

/**
 * The collector's ingest into its trace database: a synthetic trace of version 2 (calls of a
 * recursion over 50 methods, in batches as the runtime sends them) streamed into a collector
 * of its own, timed from the first byte to its summary (printed once the host's rows are
 * committed), with the collector's CPU time over the same span, then the events counted in
 * the database and its size on disk.
 *
 *   java -cp BUILD/lib/duckdb_jdbc.jar IngestBench.java BUILD EVENTS [THREADS] [values]
 *
 * Prints one line: events, seconds, events/s, collector CPU seconds, events per CPU second,
 * bytes, bytes per event, then the CPU seconds of the decoding thread (the trace connection's,
 * its summary included) and of the lanes (DuckDB's inserts), and how many lanes ran.
 */
public final class IngestBench {
    public static void main(String[] args) throws Exception {
        Path build = Path.of(args[0]);
        long events = Long.parseLong(args[1]);
        int threads = args.length > 2 ? Integer.parseInt(args[2]) : 1;
        boolean values = args.length > 3 && args[3].equals("values");
        // WORKLOAD: walk (a random walk over 50 methods, 0 to 40 deep) or fib (fib(20) again and again).
        boolean fib = "fib".equals(System.getenv("WORKLOAD"));
        Path work = Files.createTempDirectory("zev-ingest");
        Path db = work.resolve("bench.duckdb");
        String javaBin = Path.of(System.getProperty("java.home"), "bin", "java").toString();
        List<String> cmd = new ArrayList<>(List.of(javaBin));
        // The collector's JVM as the launcher starts it (collector/zev.in).
        cmd.add("-XX:TieredStopAtLevel=1");
        Path archive = build.resolve("lib/zev-collector.jsa");
        if (Files.exists(archive)) cmd.addAll(List.of("-XX:SharedArchiveFile=" + archive, "-Xlog:cds*=off"));
        // More options for the collector's JVM (a profiler, say): ZEV_COLLECTOR_JVM, split at spaces;
        // they come after the launcher's, so they win.
        String jvm = System.getenv("ZEV_COLLECTOR_JVM");
        if (jvm != null && !jvm.isBlank()) cmd.addAll(List.of(jvm.trim().split(" +")));
        cmd.addAll(List.of("-jar", build.resolve("zev-collector.jar").toString(),
                "--port", "0", "--port-file", work.resolve("port").toString(), "--out", work.toString(),
                "--db", work.resolve("structure").toString(), "--trace", db.toString(), "--trace-wait", "0"));
        Process p = new ProcessBuilder(cmd).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        StringBuffer out = new StringBuffer();
        Thread reader = drain(p.getInputStream(), out);
        Path portFile = work.resolve("port");
        while (!Files.exists(portFile)) {
            if (!p.isAlive()) throw new IllegalStateException("the collector exited");
            Thread.sleep(10);
        }
        int port = Integer.parseInt(Files.readString(portFile).trim());

        // The whole trace is built before the first byte goes out, so that the sender's own pace
        // (one thread writing events) does not set the collector's.
        ByteArrayOutputStream trace = new ByteArrayOutputStream(1 << 24);
        long sent = 0;
        {
            DataOutputStream o = new DataOutputStream(trace);
            o.writeInt(0x5A455654);
            o.writeInt(2);
            o.writeInt(1);
            utf(o, "bench");
            long perThread = events / threads;
            for (int t = 1; t <= threads; t++) {
                ByteArrayOutputStream batch = new ByteArrayOutputStream(1 << 16);
                DataOutputStream b = new DataOutputStream(batch);
                long clock = 1_000_000;
                int depth = 0;
                int[] stack = new int[64];
                long n = 0;
                java.util.Random random = new java.util.Random(t);
                int[] fibState = new int[128];  // per depth: the argument; its sign marks the second call made
                while (n < perThread) {
                    // Down and up a recursion of random depth: paths repeat, as in a real program.
                    boolean enter = fib ? fibEnters(fibState, depth) : depth == 0 || depth < 40 && random.nextInt(3) != 0;
                    clock += 20 + random.nextInt(30);
                    if (enter && perThread - n > depth) {
                        int m = fib ? 1 : 1 + random.nextInt(50);
                        stack[depth++] = m;
                        if (values) {
                            b.writeByte(5);
                            b.writeInt(m);
                            b.writeLong(clock);
                            b.writeByte('N');
                            b.writeByte(1);
                            b.writeByte('i');
                            b.writeInt(random.nextInt(100));
                            n += 2;
                        } else {
                            b.writeByte(1);
                            b.writeInt(m);
                            b.writeLong(clock);
                            n++;
                        }
                    } else {
                        int m = stack[--depth];
                        b.writeByte(values ? 6 : 2);
                        b.writeInt(m);
                        b.writeLong(clock);
                        if (values) {
                            b.writeByte('j');
                            b.writeLong(clock);
                        }
                        n++;
                    }
                    if (batch.size() > 60_000) {
                        frame(o, t, batch);
                        batch.reset();
                    }
                }
                while (depth > 0) {
                    b.writeByte(2);
                    b.writeInt(stack[--depth]);
                    b.writeLong(clock += 20);
                    n++;
                }
                frame(o, t, batch);
                o.writeByte('D');
                o.writeInt(t);
                sent += n;
            }
            o.writeByte('E');
            o.flush();
        }

        ThreadTimes times = new ThreadTimes(p.pid());
        long start = System.nanoTime();
        long cpu0 = cpuNanos(p.pid());
        try (Socket s = new Socket("127.0.0.1", port)) {
            java.io.OutputStream o = s.getOutputStream();
            trace.writeTo(o);
            o.flush();
        }
        long deadline = System.nanoTime() + TimeUnit.MINUTES.toNanos(30);
        while (!out.toString().contains("trace: ")) {
            if (!p.isAlive() || System.nanoTime() > deadline) throw new IllegalStateException("no summary: " + out);
            Thread.sleep(5);
        }
        long seconds = System.nanoTime() - start;
        long cpu = cpuNanos(p.pid()) - cpu0;
        times.stop();
        try (Socket s = new Socket("127.0.0.1", port)) {
            s.getOutputStream().write("ZEVQ".getBytes(StandardCharsets.US_ASCII));
        }
        p.waitFor();
        reader.join();
        long rows;
        Properties props = new Properties();
        props.setProperty("duckdb.read_only", "true");
        try (Connection c = DriverManager.getConnection("jdbc:duckdb:" + db, props);
                Statement st = c.createStatement(); ResultSet r = st.executeQuery("SELECT count(*) FROM events")) {
            r.next();
            rows = r.getLong(1);
        }
        if (rows != sent) throw new IllegalStateException("sent " + sent + " events, the database has " + rows);
        long bytes = Files.size(db) + (Files.exists(Path.of(db + ".wal")) ? Files.size(Path.of(db + ".wal")) : 0);
        System.out.printf("events %d  seconds %.2f  events/s %.0f  collector-cpu-s %.2f  events/cpu-s %.0f"
                + "  bytes %d  bytes/event %.2f  decoding-cpu-s %.2f  lanes-cpu-s %.2f  lanes %d%n", rows,
                seconds / 1e9, rows / (seconds / 1e9), cpu / 1e9, rows / (cpu / 1e9), bytes, bytes / (double) rows,
                times.seconds("zev-connection"), times.seconds("zev-db-writer"), times.count("zev-db-writer"));
        if (System.getenv("ZEV_BENCH_KEEP") != null) {
            System.out.println("kept " + db);
            return;
        }
        try (var files = Files.walk(work)) {
            files.sorted(java.util.Comparator.reverseOrder()).forEach(f -> f.toFile().delete());
        }
    }

    /**
     * The recursion of fib(20) as a stream of entries and exits: whether the next event at this
     * depth is an entry (a call that fib(n) makes next) or the exit of the call at the top.
     */
    private static boolean fibEnters(int[] st, int depth) {
        if (depth == 0) {
            st[0] = 20;
            return true;
        }
        int n = st[depth - 1];
        int made = st[depth + 32];  // calls fib(n) at depth made so far
        if (Math.abs(n) < 2 || made == 2) {
            st[depth + 32] = 0;
            return false;
        }
        st[depth + 32] = made + 1;
        st[depth] = Math.abs(n) - 1 - made;
        st[depth + 33] = 0;
        return true;
    }

    private static void frame(DataOutputStream o, int thread, ByteArrayOutputStream batch) throws IOException {
        o.writeByte('B');
        o.writeInt(thread);
        utf(o, "worker-" + thread);
        o.writeInt(batch.size());
        batch.writeTo(o);
    }

    private static void utf(DataOutputStream o, String s) throws IOException {
        byte[] b = s.getBytes(StandardCharsets.UTF_8);
        o.writeShort(b.length);
        o.write(b);
    }

    /** User and system time of a process and its threads, from /proc. */
    private static long cpuNanos(long pid) throws IOException {
        String stat = Files.readString(Path.of("/proc/" + pid + "/stat"));
        String[] f = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
        long ticks = Long.parseLong(f[11]) + Long.parseLong(f[12]);
        return ticks * 10_000_000L;  // USER_HZ is 100 on Linux
    }

    /**
     * The CPU time of the collector's threads by name, polled from /proc while they run (a thread
     * that has ended is gone from there): each figure is short by at most one poll, 20 ms.
     */
    private static final class ThreadTimes {
        private final java.util.Map<Long, String> names = new java.util.concurrent.ConcurrentHashMap<>();
        private final java.util.Map<Long, Long> ticks = new java.util.concurrent.ConcurrentHashMap<>();
        private final Path tasks;
        private final Thread poller;
        private volatile boolean done;

        ThreadTimes(long pid) {
            tasks = Path.of("/proc/" + pid + "/task");
            poller = new Thread(() -> {
                while (!done) {
                    poll();
                    try {
                        Thread.sleep(20);
                    } catch (InterruptedException e) {
                        return;
                    }
                }
            });
            poller.setDaemon(true);
            poll();
            poller.start();
        }

        private void poll() {
            try (var list = Files.list(tasks)) {
                for (Path t : (Iterable<Path>) list::iterator) {
                    try {
                        String stat = Files.readString(t.resolve("stat"));
                        String name = stat.substring(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
                        String[] f = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
                        long tid = Long.parseLong(t.getFileName().toString());
                        names.put(tid, name);
                        ticks.merge(tid, Long.parseLong(f[11]) + Long.parseLong(f[12]), Math::max);
                    } catch (IOException | RuntimeException e) {
                        // the thread ended between the listing and the read
                    }
                }
            } catch (IOException e) {
                // the process is gone
            }
        }

        void stop() throws InterruptedException {
            poll();
            done = true;
            poller.join();
        }

        double seconds(String name) {
            long sum = 0;
            for (var e : ticks.entrySet()) if (name.equals(names.get(e.getKey()))) sum += e.getValue();
            return sum / 100.0;
        }

        long count(String name) {
            return names.values().stream().filter(name::equals).count();
        }
    }

    private static Thread drain(InputStream in, StringBuffer into) {
        Thread t = new Thread(() -> {
            byte[] b = new byte[8192];
            try {
                for (int n; (n = in.read(b)) > 0; ) into.append(new String(b, 0, n, StandardCharsets.UTF_8));
            } catch (IOException e) {
                into.append("[read failed: ").append(e).append("]");
            }
        });
        t.setDaemon(true);
        t.start();
        return t;
    }
}
