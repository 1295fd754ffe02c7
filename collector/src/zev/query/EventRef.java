package zev.query;

import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.util.ArrayList;
import java.util.List;

/**
 * An event as every command prints it and takes it back: HOST:THREAD:SEQ, the host id, the
 * thread id and the event's seq (1:3:1045). A bare seq is taken where --host and --thread (or a
 * trace with one thread of that seq) make it unique.
 */
public final class EventRef {
    public final int host;
    public final int thread;
    public final long seq;

    public EventRef(int host, int thread, long seq) {
        this.host = host;
        this.thread = thread;
        this.seq = seq;
    }

    @Override
    public String toString() {
        return format(host, thread, seq);
    }

    public static String format(int host, int thread, long seq) {
        return host + ":" + thread + ":" + seq;
    }

    @Override
    public boolean equals(Object o) {
        return o instanceof EventRef && ((EventRef) o).host == host && ((EventRef) o).thread == thread
                && ((EventRef) o).seq == seq;
    }

    @Override
    public int hashCode() {
        return Long.hashCode(seq) * 31 + host * 17 + thread;
    }

    /**
     * The event that text names, checked to exist. host and thread (either may be null) narrow a
     * bare seq; with a full reference they must agree with it.
     */
    public static EventRef resolve(Connection db, String text, Integer h, String threadName) throws Main.Failure,
            SQLException {
        String[] parts = text.split(":", -1);
        List<int[]> threads = threadName == null ? null : Threads.named(db, threadName, h);
        if (parts.length == 3) {
            int rh = (int) number(text, parts[0], Integer.MAX_VALUE);
            int rt = (int) number(text, parts[1], Integer.MAX_VALUE);
            long rs = number(text, parts[2], Long.MAX_VALUE);
            if (h != null && h != rh) throw new Main.Failure("event " + text + " is not on host " + h);
            if (threads != null && threads.stream().noneMatch(t -> t[0] == rh && t[1] == rt)) {
                throw new Main.Failure("event " + text + " is not on thread " + Values.clip(threadName, 60));
            }
            EventRef ref = new EventRef(rh, rt, rs);
            if (!exists(db, ref)) throw new Main.Failure("no event " + text + " in the trace");
            return ref;
        }
        if (parts.length != 1) throw new Main.Failure("an event is HOST:THREAD:SEQ or a seq, not '" + Values.clip(text, 40) + "'");
        long seq = number(text, text, Long.MAX_VALUE);
        StringBuilder sql = new StringBuilder("SELECT host, thread FROM events WHERE seq = ?");
        List<Object> params = new ArrayList<>();
        params.add(seq);
        if (h != null) {
            sql.append(" AND host = ?");
            params.add(h);
        }
        sql.append(" ORDER BY host, thread");
        List<EventRef> found = new ArrayList<>();
        try (PreparedStatement ps = db.prepareStatement(sql.toString())) {
            for (int i = 0; i < params.size(); i++) ps.setObject(i + 1, params.get(i));
            try (ResultSet rs = ps.executeQuery()) {
                while (rs.next()) {
                    int fh = rs.getInt(1), ft = rs.getInt(2);
                    if (threads == null || threads.stream().anyMatch(t -> t[0] == fh && t[1] == ft)) {
                        found.add(new EventRef(fh, ft, seq));
                    }
                }
            }
        }
        if (found.isEmpty()) throw new Main.Failure("no event " + seq + " in the trace" + narrowed(h, threadName));
        if (found.size() > 1) {
            StringBuilder sb = new StringBuilder("event " + seq + " is on " + found.size() + " threads, give --host/--thread or one of:");
            for (int i = 0; i < found.size() && i < 10; i++) sb.append(' ').append(found.get(i));
            if (found.size() > 10) sb.append(" ...");
            throw new Main.Failure(sb.toString());
        }
        return found.get(0);
    }

    private static String narrowed(Integer host, String thread) {
        String s = "";
        if (host != null) s += " on host " + host;
        if (thread != null) s += " on thread " + Values.clip(thread, 60);
        return s;
    }

    private static long number(String whole, String part, long max) throws Main.Failure {
        try {
            long n = Long.parseLong(part);
            if (n >= 0 && n <= max) return n;
        } catch (NumberFormatException e) {
            // said below
        }
        throw new Main.Failure("an event is HOST:THREAD:SEQ or a seq, not '" + Values.clip(whole, 40) + "'");
    }

    static boolean exists(Connection db, EventRef ref) throws SQLException {
        try (PreparedStatement ps = db.prepareStatement(
                "SELECT 1 FROM events WHERE host = ? AND thread = ? AND seq = ? LIMIT 1")) {
            ps.setInt(1, ref.host);
            ps.setInt(2, ref.thread);
            ps.setLong(3, ref.seq);
            try (ResultSet rs = ps.executeQuery()) {
                return rs.next();
            }
        }
    }
}
