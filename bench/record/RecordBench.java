import java.lang.reflect.Method;
import java.util.Arrays;
import java.zev.Probe;
import java.zev.TracedMethods;

/**
 * The runtime's probes in a loop, as instrumented code calls them: ns per traced call (a probe
 * pair for a call, one probe for a field write), the boxing and the argument array included where
 * instrumented code makes them. Median of ROUNDS, each of CALLS calls, after one round of warm-up.
 * Prints one Markdown row per variant, and the events the runtime could not keep (its buffers full:
 * the collector fell behind, and the figure would flatter).
 *
 *   java -agentpath:...  -Xbootclasspath/a:zev-runtime.jar RecordBench CALLS ROUNDS LABEL
 */
public final class RecordBench {
    private RecordBench() {}

    static final class Target {
        int count;
    }

    interface Loop {
        void run(int calls);
    }

    static int sink;

    public static void main(String[] args) throws Exception {
        int calls = Integer.parseInt(args[0]);
        int rounds = Integer.parseInt(args[1]);
        String label = args[2];
        TracedMethods.setTraced(1);
        TracedMethods.setTraced(2);
        final String text = "an argument";
        final Target target = new Target();
        // Two exceptions in turn: each throw is a new one to report, its handler's probe the same.
        final RuntimeException[] thrown = {new RuntimeException("first"), new RuntimeException("second")};
        String[] names = {
            "no probe (the loop alone)",
            "enter + exit, untraced id",
            "enter + exit",
            "enterValues(2 ints, 1 String) + exitValue(VOID)",
            "putField(int)",
            "thrown + caught, untraced id",
            "thrown (reported) + caught (the same exception: skipped)",
        };
        Loop[] loops = {
            n -> {
                for (int i = 0; i < n; i++) sink += i;
            },
            n -> {
                for (int i = 0; i < n; i++) {
                    Probe.enter(3);
                    Probe.exit(3);
                }
            },
            n -> {
                for (int i = 0; i < n; i++) {
                    Probe.enter(1);
                    Probe.exit(1);
                }
            },
            n -> {
                for (int i = 0; i < n; i++) {
                    Probe.enterValues(2, null, new Object[] {i, i + 1, text});
                    Probe.exitValue(2, Probe.VOID);
                }
            },
            n -> {
                for (int i = 0; i < n; i++) {
                    target.count = i;
                    Probe.putField(target, i, 5);
                }
            },
            n -> {
                for (int i = 0; i < n; i++) {
                    Probe.thrown(thrown[i & 1], 3, 7);
                    Probe.caught(thrown[i & 1], 3, 9);
                }
            },
            n -> {
                for (int i = 0; i < n; i++) {
                    Probe.thrown(thrown[i & 1], 1, 7);
                    Probe.caught(thrown[i & 1], 1, 9);
                }
            },
        };
        Method lostCount = Class.forName("java.zev.Lost").getDeclaredMethod("count", int.class);
        lostCount.setAccessible(true);
        for (int v = 0; v < loops.length; v++) {
            loops[v].run(calls);  // warm-up
            long lostBefore = (Long) lostCount.invoke(null, 0);
            double[] ns = new double[rounds];
            for (int r = 0; r < rounds; r++) {
                long t0 = System.nanoTime();
                loops[v].run(calls);
                ns[r] = (System.nanoTime() - t0) / (double) calls;
                // Lets the sender drain between rounds, as a program's pauses would.
                Thread.sleep(1000);
            }
            long lost = (Long) lostCount.invoke(null, 0) - lostBefore;
            Arrays.sort(ns);
            System.out.printf("| %s | %s | %.1f | %.1f | %.1f | %d |%n", label, names[v], ns[rounds / 2], ns[0],
                    ns[rounds - 1], lost);
        }
    }
}
