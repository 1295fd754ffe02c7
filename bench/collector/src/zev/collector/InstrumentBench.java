package zev.collector;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.Enumeration;
import java.util.List;
import java.util.stream.Stream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassWriter;

/**
 * The collector's instrumentation of every class of a jar beside an ASM read/write round trip of
 * the same classes with no change (each class parsed and written anew). Each instrumentation
 * round starts on a new structure database, as a first run does, so its writes are counted.
 * Each recording level (calls, values, state) is measured alike, with and without the exception
 * probes. Prints a Markdown table and the line "ratio R" (instrumentation time at calls with the
 * exception probes, what zev run's default asks for / round-trip time).
 *
 *   InstrumentBench JAR [ROUNDS]
 */
final class InstrumentBench {
    private InstrumentBench() {}

    public static void main(String[] args) throws Exception {
        if (args.length < 1) {
            System.err.println("usage: InstrumentBench JAR [ROUNDS]");
            System.exit(2);
        }
        Path jar = Path.of(args[0]);
        int rounds = args.length > 1 ? Integer.parseInt(args[1]) : 10;
        List<String> names = new ArrayList<>();
        List<byte[]> classes = new ArrayList<>();
        long bytes = 0;
        try (ZipFile zip = new ZipFile(jar.toFile())) {
            for (Enumeration<? extends ZipEntry> e = zip.entries(); e.hasMoreElements(); ) {
                ZipEntry entry = e.nextElement();
                String n = entry.getName();
                if (!n.endsWith(".class") || n.startsWith("META-INF/")) continue;
                try (InputStream in = zip.getInputStream(entry)) {
                    byte[] b = in.readAllBytes();
                    names.add(n.substring(0, n.length() - ".class".length()));
                    classes.add(b);
                    bytes += b.length;
                }
            }
        }
        Path work = Files.createTempDirectory("zev-instrument-bench");
        try {
            // Each level without the exception probes (--no-exceptions, --vm-exceptions), then with
            // them (zev run's default).
            Instrumenter.Level[] all = Instrumenter.Level.values();
            int passes = 2 * all.length;
            long[] roundTrip = new long[rounds];
            long[][] instrument = new long[passes][rounds];
            int[] outcome = new int[2];
            int[][] byLevel = new int[passes][2];
            java.util.Map<String, Integer> reasons = new java.util.TreeMap<>();
            // Warm-up rounds first, then the passes alternate so that all see the same machine.
            for (int r = -3; r < rounds; r++) {
                long t = roundTrip(classes);
                if (r >= 0) roundTrip[r] = t;
                for (int l = 0; l < passes; l++) {
                    boolean exceptions = l >= all.length;
                    Instrumenter.Level level = all[l % all.length];
                    long u = instrument(names, classes, work.resolve("db" + r + "-" + l), level, exceptions,
                            l == 0 ? outcome : byLevel[l], r == 0 && l == 0 ? reasons : null);
                    if (r >= 0) instrument[l][r] = u;
                }
            }
            long rt = median(roundTrip);
            long in = median(instrument[all.length]);
            System.out.printf("%d classes (%.1f MB) of %s; median of %d rounds after 3 warm-up rounds;"
                    + " %d instrumented, %d left unchanged %s.%n%n", classes.size(), bytes / 1e6,
                    jar.getFileName(), rounds, outcome[0] / (rounds + 3), outcome[1] / (rounds + 3), reasons);
            System.out.println("| pass | time (ms) | classes/s | MB/s |");
            System.out.println("|---|---|---|---|");
            row("ASM read/write round trip, no change", rt, classes.size(), bytes);
            for (int l = 0; l < passes; l++) {
                int done = (l == 0 ? outcome : byLevel[l])[0] / (rounds + 3);
                row("collector instrumentation at " + all[l % all.length].label()
                        + (l >= all.length ? " with the exception probes" + (l == all.length ? " (zev run's default)" : "")
                                : " without the exception probes")
                        + " (with its structure database; " + done + " instrumented)", median(instrument[l]),
                        classes.size(), bytes);
            }
            System.out.printf("%nratio %.3f (at calls with the exception probes; without them %.3f)%n",
                    (double) in / rt, (double) median(instrument[0]) / rt);
        } finally {
            try (Stream<Path> walk = Files.walk(work)) {
                walk.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            }
        }
    }

    private static long sink;

    private static long roundTrip(List<byte[]> classes) {
        long start = System.nanoTime();
        for (byte[] b : classes) {
            ClassWriter w = new ClassWriter(0);
            new ClassReader(b).accept(w, 0);
            sink += w.toByteArray().length;
        }
        return System.nanoTime() - start;
    }

    private static long instrument(List<String> names, List<byte[]> classes, Path db, Instrumenter.Level level,
            boolean exceptions, int[] outcome, java.util.Map<String, Integer> reasons) throws IOException {
        Instrumenter instrumenter = new Instrumenter(StructureDb.open(db), level, Instrumenter.PROBE, exceptions);
        long start = System.nanoTime();
        for (int i = 0; i < classes.size(); i++) {
            Instrumenter.Result r = instrumenter.instrument(names.get(i), classes.get(i));
            outcome[r.declined == null ? 0 : 1]++;
            if (reasons != null && r.declined != null) reasons.merge(r.declined, 1, Integer::sum);
            sink += r.bytes == null ? 0 : r.bytes.length;
        }
        return System.nanoTime() - start;
    }

    private static long median(long[] times) {
        long[] sorted = times.clone();
        Arrays.sort(sorted);
        return sorted[sorted.length / 2];
    }

    private static void row(String what, long nanos, int classes, long bytes) {
        double s = nanos / 1e9;
        System.out.printf("| %s | %.1f | %.0f | %.1f |%n", what, nanos / 1e6, classes / s, bytes / 1e6 / s);
    }
}
