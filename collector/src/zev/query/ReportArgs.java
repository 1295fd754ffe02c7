package zev.query;

import java.sql.Connection;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;

/** The arguments of summary, html, exceptions and export: TRACE, then options with a value or flags. */
final class ReportArgs {
    final String command;
    String trace;
    private final Map<String, String> values = new HashMap<>();
    private final Set<String> flags = new java.util.HashSet<>();

    private ReportArgs(String command) {
        this.command = command;
    }

    /** valued: the options that take a value; flags: those that do not. */
    static ReportArgs parse(String command, String[] args, Set<String> valued, Set<String> flags)
            throws Main.Failure {
        ReportArgs a = new ReportArgs(command);
        for (int i = 0; i < args.length; i++) {
            String arg = args[i];
            if (valued.contains(arg)) {
                if (i + 1 == args.length) throw a.usage(arg + " needs a value");
                a.values.put(arg, args[++i]);
            } else if (flags.contains(arg)) {
                a.flags.add(arg);
            } else if (arg.startsWith("--")) {
                throw a.usage("unknown option " + arg);
            } else if (a.trace == null) {
                a.trace = arg;
            } else {
                throw a.usage("unexpected argument '" + arg + "'");
            }
        }
        if (a.trace == null) throw a.usage("no trace given");
        return a;
    }

    Main.Failure usage(String message) {
        return new Main.Failure(command + ": " + message, 2);
    }

    boolean flag(String name) {
        return flags.contains(name);
    }

    String value(String name) {
        return values.get(name);
    }

    /** A whole number from min to max, or the default when the option is absent. */
    int number(String name, int min, int max, int otherwise) throws Main.Failure {
        String v = values.get(name);
        if (v == null) return otherwise;
        try {
            int n = Integer.parseInt(v.trim());
            if (n >= min && n <= max) return n;
        } catch (NumberFormatException e) {
            // said below
        }
        throw usage(name + " wants a number from " + min + " to " + max + ", not '" + v + "'");
    }

    /** The trace read-only, refused when it is no trace database of ours. */
    Connection open() throws Main.Failure, SQLException {
        Connection c = TraceDb.open(trace);
        try (java.sql.Statement s = c.createStatement(); ResultSet r = s.executeQuery(
                "SELECT count(*) FROM information_schema.tables WHERE table_name = 'runs'")) {
            r.next();
            if (r.getInt(1) == 0) {
                c.close();
                throw new Main.Failure(command + ": " + trace + " is no zev trace (it has no runs table)");
            }
        }
        return c;
    }

    /** The hosts to report: the one of --host (refused when the trace has none such), else every one. */
    List<Integer> hosts(Connection c) throws Main.Failure, SQLException {
        List<Integer> all = zev.collector.Summary.hosts(c);
        if (value("--host") == null) {
            if (all.isEmpty()) throw new Main.Failure(command + ": the trace " + trace + " has no host yet");
            return all;
        }
        int host = Threads.host(c, command, trace, value("--host"));
        return List.of(host);
    }
}
