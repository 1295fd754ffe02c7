import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * The collector's side of a real trace, without the traced JVM: a trace channel recorded once
 * from a `zev run`, then streamed as fast as a collector takes it, so that two collectors can be
 * compared on the same bytes by their CPU time and wall time alone.
 *
 *   java Replay.java record LISTEN_PORT_FILE TARGET_PORT FILE
 *       forwards every connection on a free loopback port (written to LISTEN_PORT_FILE) to
 *       TARGET_PORT, and keeps the bytes of the one that opens a trace channel in FILE; ends
 *       when the trace channel has ended
 *   java Replay.java play BUILD FILE STRUCTURE RECORD WORKING_SET
 *       starts BUILD's collector as the launcher does (--db STRUCTURE, --record RECORD), streams
 *       FILE into it as a trace channel and prints: seconds from the first byte to the summary,
 *       the collector's CPU seconds over the same span, and the events of the summary
 *
 * Environment of play: ZEV_COLLECTOR_JVM, more options for the collector's JVM (split at spaces,
 * after the launcher's); ZEV_COLLECTOR_PREFIX, a command in front of that JVM (`perf record -o
 * FILE`; the CPU printed is then the prefix's own); ZEV_REPLAY_OUTPUT=1 prints what the
 * collector wrote.
 */
public final class Replay {
    public static void main(String[] args) throws Exception {
        if (args.length == 4 && args[0].equals("record")) record(Path.of(args[1]), Integer.parseInt(args[2]), Path.of(args[3]));
        else if (args.length == 6 && args[0].equals("play")) play(Path.of(args[1]), Path.of(args[2]), args[3], args[4], args[5]);
        else throw new IllegalArgumentException("usage: record PORT_FILE TARGET_PORT FILE | play BUILD FILE STRUCTURE RECORD WORKING_SET");
    }

    private static void record(Path portFile, int target, Path file) throws Exception {
        try (ServerSocket server = new ServerSocket(0, 50, InetAddress.getLoopbackAddress())) {
            Files.writeString(portFile, server.getLocalPort() + "\n");
            Thread[] traced = new Thread[1];
            while (traced[0] == null || traced[0].isAlive()) {
                server.setSoTimeout(200);
                Socket in;
                try {
                    in = server.accept();
                } catch (java.net.SocketTimeoutException e) {
                    continue;
                }
                Socket out = new Socket(InetAddress.getLoopbackAddress(), target);
                pipe(out.getInputStream(), in.getOutputStream(), null);
                InputStream from = new BufferedInputStream(in.getInputStream());
                from.mark(4);
                byte[] magic = from.readNBytes(4);
                from.reset();
                boolean trace = magic.length == 4 && (magic[0] & 0xFF) == 0x5A && magic[1] == 0x45 && magic[2] == 0x56
                        && magic[3] == 0x54;
                Thread t = pipe(from, out.getOutputStream(), trace ? file : null);
                if (trace) traced[0] = t;
            }
        }
    }

    /** Copies in to out (and to file) until in ends, then closes out's side. */
    private static Thread pipe(InputStream in, OutputStream out, Path file) {
        Thread t = new Thread(() -> {
            try (OutputStream keep = file == null ? OutputStream.nullOutputStream()
                    : new BufferedOutputStream(Files.newOutputStream(file), 1 << 20)) {
                byte[] b = new byte[1 << 16];
                for (int n; (n = in.read(b)) > 0; ) {
                    keep.write(b, 0, n);
                    out.write(b, 0, n);
                }
                out.flush();
            } catch (IOException e) {
                // the peer went: so does this copy
            } finally {
                try {
                    out.close();
                } catch (IOException e) {
                    // closed already
                }
            }
        });
        t.start();
        return t;
    }

    private static void play(Path build, Path file, String structure, String record, String workingSet) throws Exception {
        Path work = Files.createTempDirectory("zev-replay");
        String javaBin = Path.of(System.getProperty("java.home"), "bin", "java").toString();
        List<String> cmd = new ArrayList<>();
        // A profiler in front of the collector's JVM (perf record -o FILE, say): ZEV_COLLECTOR_PREFIX.
        String prefix = System.getenv("ZEV_COLLECTOR_PREFIX");
        if (prefix != null && !prefix.isBlank()) cmd.addAll(List.of(prefix.trim().split(" +")));
        cmd.addAll(List.of(javaBin, "-XX:TieredStopAtLevel=1"));
        Path archive = build.resolve("lib/zev-collector.jsa");
        if (Files.exists(archive)) cmd.addAll(List.of("-XX:SharedArchiveFile=" + archive, "-Xlog:cds*=off"));
        String jvm = System.getenv("ZEV_COLLECTOR_JVM");
        if (jvm != null && !jvm.isBlank()) cmd.addAll(List.of(jvm.trim().split(" +")));
        cmd.addAll(List.of("-jar", build.resolve("zev-collector.jar").toString(), "--host", "127.0.0.1", "--port", "0",
                "--port-file", work.resolve("port").toString(), "--db", structure, "--out", work.toString(),
                "--exceptions", "probes", "--record", record, "--working-set", workingSet));
        Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
        StringBuffer out = new StringBuffer();
        Thread reader = new Thread(() -> {
            byte[] b = new byte[8192];
            try (InputStream in = p.getInputStream()) {
                for (int n; (n = in.read(b)) > 0; ) out.append(new String(b, 0, n, StandardCharsets.UTF_8));
            } catch (IOException e) {
                out.append("[read failed: ").append(e).append("]");
            }
        });
        reader.start();
        Path portFile = work.resolve("port");
        while (!Files.exists(portFile) || Files.readString(portFile).isBlank()) {
            if (!p.isAlive()) throw new IllegalStateException("the collector exited: " + out);
            Thread.sleep(10);
        }
        int port = Integer.parseInt(Files.readString(portFile).trim());
        long start = System.nanoTime();
        long cpu0 = cpuNanos(p.pid());
        try (Socket s = new Socket(InetAddress.getLoopbackAddress(), port); InputStream in = Files.newInputStream(file)) {
            in.transferTo(s.getOutputStream());
            long deadline = System.nanoTime() + TimeUnit.MINUTES.toNanos(10);
            while (!out.toString().contains("trace: ")) {
                if (!p.isAlive() || System.nanoTime() > deadline) throw new IllegalStateException("no summary: " + out);
                Thread.sleep(5);
            }
        }
        long seconds = System.nanoTime() - start;
        long cpu = cpuNanos(p.pid()) - cpu0;
        try (Socket s = new Socket(InetAddress.getLoopbackAddress(), port)) {
            s.getOutputStream().write("ZEVQ".getBytes(StandardCharsets.US_ASCII));
        }
        p.waitFor();
        reader.join();
        // The collector's output, for a look at what it said: ZEV_REPLAY_OUTPUT=1.
        if (System.getenv("ZEV_REPLAY_OUTPUT") != null) System.out.print(out);
        java.util.regex.Matcher m = java.util.regex.Pattern.compile("events: (\\d+)").matcher(out);
        System.out.printf("seconds %.2f  collector-cpu-s %.2f  events %s%n", seconds / 1e9, cpu / 1e9,
                m.find() ? m.group(1) : "?");
        try (var files = Files.walk(work)) {
            files.sorted(java.util.Comparator.reverseOrder()).forEach(f -> f.toFile().delete());
        }
    }

    /** User and system time of a process and its threads, from /proc. */
    private static long cpuNanos(long pid) throws IOException {
        String stat = Files.readString(Path.of("/proc/" + pid + "/stat"));
        String[] f = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
        return (Long.parseLong(f[11]) + Long.parseLong(f[12])) * 10_000_000L;  // USER_HZ is 100 on Linux
    }
}
