package zev.collector;

import java.nio.file.Path;
import java.nio.file.Paths;

/** Command-line options of the collector. */
final class Options {
    // Everything but the JDK's own packages.
    static final String DEFAULT_WORKING_SET =
            "[-java/** -javax/** -jdk/** -sun/** -com/sun/** -org/w3c/** -org/xml/** -org/ietf/** -org/jcp/**]";

    String host = "127.0.0.1";
    int port = 0;
    Path portFile;
    Path db = Paths.get(System.getProperty("user.home"), ".cache", "zev", "structure");
    Path out = Paths.get(".");
    Path reportFile;
    Path trace;  // the trace database; null: OUT/trace-yyyyMMdd-HHmmss.duckdb
    String workingSet = DEFAULT_WORKING_SET;
    String specialCases = "[]";
    int hostBits = 8;
    /**
     * How the exceptions of traced code are recorded: by the probes of the instrumented classes
     * (the agent asks the VM for no exception events), by the VM's exception events (which also
     * report those thrown elsewhere and caught by traced code), or not at all.
     */
    enum Exceptions { PROBES, VM, NO }

    Exceptions exceptions = Exceptions.PROBES;
    boolean skipCoreClasses = true;
    int verbose = 0;
    int top = 15;
    int traceWaitMs = 3000;
    Instrumenter.Level record = Instrumenter.Level.CALLS;

    static final String USAGE = String.join("\n",
            "usage: zev-collector [options]",
            "  --host ADDR              address to listen on (127.0.0.1)",
            "  --port N                 port to listen on; 0 picks a free one (0)",
            "  --port-file FILE         write the port listened on to FILE",
            "  --db DIR                 structure database (~/.cache/zev/structure)",
            "  --out DIR                where traces and HTML pages go (.)",
            "  --report-file FILE       also append each summary to FILE",
            "  --trace FILE             the trace database of this run (OUT/trace-yyyyMMdd-HHmmss.duckdb)",
            "  --working-set EXPR       classes to instrument (" + DEFAULT_WORKING_SET + ")",
            "  --special-cases EXPR     classes instrumented whatever the working set says ([])",
            "  --record calls|values|state   what the probes record: calls; also arguments, results and",
            "                           thrown objects; also field and array writes and creations (calls)",
            "  --host-bits N            bits of the host ids handed out, 0 to 31 (8)",
            "  --exceptions probes|vm|no    how exceptions are recorded: by the probes of traced code;",
            "                           by the VM's exception events (the agent asks for them); not (probes)",
            "  --capture-exceptions yes|no   the same as --exceptions vm or no",
            "  --skip-core-classes yes|no    agents only register JDK classes (yes)",
            "  --top N                  lines per table in the summary (15)",
            "  --trace-wait MS          how long a VM's session waits, after its agent has gone, for a",
            "                           trace channel that has not arrived (3000)",
            "  --verbose N              0 quiet, 1 connections, 2 classes, 3 registrations (0)");

    /** Parses args; throws IllegalArgumentException with a one-line message. */
    static Options parse(String[] args) {
        Options o = new Options();
        for (int i = 0; i < args.length; i++) {
            String a = args[i];
            if (a.equals("--help") || a.equals("-h")) {
                System.out.println(USAGE);
                System.exit(0);
            }
            if (!a.startsWith("--")) throw new IllegalArgumentException("unexpected argument " + a);
            if (i + 1 >= args.length) throw new IllegalArgumentException(a + " needs a value");
            String v = args[++i];
            switch (a) {
                case "--host": o.host = v; break;
                case "--port": o.port = number(a, v, 0, 65535); break;
                case "--port-file": o.portFile = Paths.get(v); break;
                case "--db": o.db = Paths.get(v); break;
                case "--out": o.out = Paths.get(v); break;
                case "--report-file": o.reportFile = Paths.get(v); break;
                case "--trace": o.trace = Paths.get(v); break;
                case "--working-set": o.workingSet = expression(a, v); break;
                case "--special-cases": o.specialCases = expression(a, v); break;
                case "--host-bits": o.hostBits = number(a, v, 0, 31); break;
                case "--capture-exceptions": o.exceptions = yes(a, v) ? Exceptions.VM : Exceptions.NO; break;
                case "--exceptions":
                    switch (v) {
                        case "probes": o.exceptions = Exceptions.PROBES; break;
                        case "vm": o.exceptions = Exceptions.VM; break;
                        case "no": o.exceptions = Exceptions.NO; break;
                        default: throw new IllegalArgumentException("--exceptions takes probes, vm or no, not " + v);
                    }
                    break;
                case "--skip-core-classes": o.skipCoreClasses = yes(a, v); break;
                case "--top": o.top = number(a, v, 1, 100000); break;
                case "--trace-wait": o.traceWaitMs = number(a, v, 0, 600000); break;
                case "--verbose": o.verbose = number(a, v, 0, 9); break;
                case "--record":
                    o.record = Instrumenter.Level.of(v);
                    if (o.record == null) throw new IllegalArgumentException("--record takes calls, values or state, not " + v);
                    break;
                default: throw new IllegalArgumentException("unknown option " + a + " (see --help)");
            }
        }
        return o;
    }

    private static int number(String option, String v, int min, int max) {
        try {
            int n = Integer.parseInt(v);
            if (n >= min && n <= max) return n;
        } catch (NumberFormatException e) {
            // reported below
        }
        throw new IllegalArgumentException(option + " takes a number from " + min + " to " + max + ", not " + v);
    }

    private static boolean yes(String option, String v) {
        if (v.equals("yes")) return true;
        if (v.equals("no")) return false;
        throw new IllegalArgumentException(option + " takes yes or no, not " + v);
    }

    private static String expression(String option, String v) {
        String problem = WorkingSet.check(v);
        if (problem != null) throw new IllegalArgumentException(option + " " + v + ": " + problem);
        if (v.getBytes(java.nio.charset.StandardCharsets.UTF_8).length > 0xFFFF) {
            throw new IllegalArgumentException(option + " is longer than 65535 bytes");
        }
        return v;
    }
}
