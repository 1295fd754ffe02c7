package zev.collector;

import java.io.InputStream;
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.List;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

/**
 * The first COUNT classes of a jar instrumented once each in a JVM that has just started, on a
 * new structure database: what a cold `zev run` asks of the collector's JIT, which
 * InstrumentBench's warmed-up rounds do not show. Run it under the JVM options to compare
 * (`-XX:TieredStopAtLevel=1`, say) and time the process for the JIT's CPU.
 *
 *   ColdInstrumentBench JAR COUNT
 */
final class ColdInstrumentBench {
    private ColdInstrumentBench() {}

    public static void main(String[] args) throws Exception {
        if (args.length != 2) {
            System.err.println("usage: ColdInstrumentBench JAR COUNT");
            System.exit(2);
        }
        int count = Integer.parseInt(args[1]);
        List<String> names = new ArrayList<>();
        List<byte[]> classes = new ArrayList<>();
        try (ZipFile zip = new ZipFile(args[0])) {
            for (Enumeration<? extends ZipEntry> e = zip.entries(); e.hasMoreElements() && names.size() < count; ) {
                ZipEntry entry = e.nextElement();
                String n = entry.getName();
                if (!n.endsWith(".class") || n.startsWith("META-INF/")) continue;
                try (InputStream in = zip.getInputStream(entry)) {
                    classes.add(in.readAllBytes());
                    names.add(n.substring(0, n.length() - ".class".length()));
                }
            }
        }
        Path db = Files.createTempDirectory("zev-cold-bench");
        // As a cold zev run has them: at calls, with the exception probes.
        Instrumenter instrumenter = new Instrumenter(StructureDb.open(db), Instrumenter.Level.CALLS, Instrumenter.PROBE,
                true);
        long cpu = ManagementFactory.getThreadMXBean().getCurrentThreadCpuTime();
        long start = System.nanoTime();
        for (int i = 0; i < names.size(); i++) instrumenter.instrument(names.get(i), classes.get(i));
        long wall = System.nanoTime() - start;
        cpu = ManagementFactory.getThreadMXBean().getCurrentThreadCpuTime() - cpu;
        System.out.printf("%d classes instrumented cold: %.0f ms wall, %.0f ms of this thread's CPU%n",
                names.size(), wall / 1e6, cpu / 1e6);
        try (var walk = Files.walk(db)) {
            walk.sorted(java.util.Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
        }
    }
}
