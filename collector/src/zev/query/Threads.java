package zev.query;

import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/** Thread names, the --host and --thread options, and each host's first event time. */
public final class Threads {
    private final Map<Long, String> names = new HashMap<>();
    private final Map<Integer, Long> firstTimes = new HashMap<>();

    private Threads() {}

    public static Threads load(Connection db) throws SQLException {
        Threads t = new Threads();
        try (PreparedStatement ps = db.prepareStatement("SELECT host, thread, name FROM threads");
                ResultSet rs = ps.executeQuery()) {
            while (rs.next()) t.names.put(key(rs.getInt(1), rs.getInt(2)), rs.getString(3));
        }
        // A host's first event is the first of one of its threads: seq 0 rows only, which the
        // zone maps on seq find without reading the rest.
        try (PreparedStatement ps = db.prepareStatement(
                "SELECT host, min(time) FROM events WHERE seq = 0 GROUP BY host");
                ResultSet rs = ps.executeQuery()) {
            while (rs.next()) t.firstTimes.put(rs.getInt(1), rs.getLong(2));
        }
        return t;
    }

    private static long key(int host, int thread) {
        return ((long) host << 32) | (thread & 0xffffffffL);
    }

    /** The thread's name, or #ID when the threads table does not have it. */
    public String name(int host, int thread) {
        String n = names.get(key(host, thread));
        return n != null ? n : "#" + thread;
    }

    /** Milliseconds since the host's first event, e.g. 12.345. */
    public String startMillis(int host, long time) {
        return String.format("%.3f", millis(host, time));
    }

    public double millis(int host, long time) {
        Long first = firstTimes.get(host);
        return (time - (first == null ? time : first)) / 1e6;
    }

    /** "1 ms"-style duration of nanos: 850 ns, 12.3 us, 4.56 ms, 1.23 s. */
    public static String duration(long nanos) {
        if (nanos < 1_000) return nanos + " ns";
        if (nanos < 1_000_000) return String.format("%.1f us", nanos / 1e3);
        if (nanos < 1_000_000_000) return String.format("%.2f ms", nanos / 1e6);
        return String.format("%.2f s", nanos / 1e9);
    }

    /**
     * The host --host names (null without the option), refused unless the trace has it: every
     * command that takes --host says so in these same words, so a mistyped host never reads as an
     * empty answer.
     */
    static Integer host(Connection db, String command, String trace, String value) throws Main.Failure, SQLException {
        if (value == null) return null;
        int host;
        try {
            host = Integer.parseInt(value);
        } catch (NumberFormatException e) {
            host = -1;
        }
        if (host < 0) throw new Main.Failure(command + ": --host takes a host id (a number), not '" + Values.clip(value, 40) + "'", 2);
        List<Integer> all = zev.collector.Summary.hosts(db);
        if (!all.contains(host)) {
            throw new Main.Failure(command + ": no host " + host + " in " + trace + " (its hosts: "
                    + (all.isEmpty() ? "none" : all.toString().replaceAll("[\\[\\]]", "")) + ")");
        }
        return host;
    }

    /** The (host, thread) pairs of threads named name (or of id name, when no thread has that name). */
    public static List<int[]> named(Connection db, String name, Integer host) throws Main.Failure, SQLException {
        List<int[]> found = new ArrayList<>();
        try (PreparedStatement ps = db.prepareStatement(
                "SELECT host, thread FROM threads WHERE name = ? OR (? AND thread = ?) ORDER BY host, thread")) {
            boolean numeric = name.matches("[0-9]{1,9}");
            ps.setString(1, name);
            ps.setBoolean(2, numeric);
            ps.setInt(3, numeric ? Integer.parseInt(name) : -1);
            try (ResultSet rs = ps.executeQuery()) {
                while (rs.next()) {
                    if (host == null || rs.getInt(1) == host) found.add(new int[] {rs.getInt(1), rs.getInt(2)});
                }
            }
        }
        // A name wins over an id: thread "7" is the thread named so, if there is one.
        if (found.size() > 1 && name.matches("[0-9]{1,9}")) {
            List<int[]> byName = new ArrayList<>();
            try (PreparedStatement ps = db.prepareStatement("SELECT host, thread FROM threads WHERE name = ?")) {
                ps.setString(1, name);
                try (ResultSet rs = ps.executeQuery()) {
                    while (rs.next()) {
                        if (host == null || rs.getInt(1) == host) byName.add(new int[] {rs.getInt(1), rs.getInt(2)});
                    }
                }
            }
            if (!byName.isEmpty()) found = byName;
        }
        // The summary folds threads named alike into one group (worker-* for worker-1, worker-2):
        // that name stands for them all.
        if (found.isEmpty() && name.length() > 1 && name.endsWith("*")) {
            String prefix = name.substring(0, name.length() - 1);
            try (PreparedStatement ps = db.prepareStatement(
                    "SELECT host, thread, name FROM threads WHERE starts_with(name, ?) ORDER BY host, thread")) {
                ps.setString(1, prefix);
                try (ResultSet rs = ps.executeQuery()) {
                    while (rs.next()) {
                        String number = rs.getString(3).substring(prefix.length());
                        if (number.matches("[0-9]+") && (host == null || rs.getInt(1) == host)) {
                            found.add(new int[] {rs.getInt(1), rs.getInt(2)});
                        }
                    }
                }
            }
        }
        if (found.isEmpty()) {
            throw new Main.Failure("no thread " + Values.clip(name, 60) + " in the trace" + (host == null ? "" : " on host " + host));
        }
        return found;
    }
}
