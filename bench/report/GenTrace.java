import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.Statement;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Writes a trace database shaped like a real one, all in SQL: THREADS threads (pool-1-thread-N)
 * each repeating one unit of eleven events (a call with two nested calls, one of them sometimes
 * recursive, a sibling call with an argument row, one in a thousand throwing), EVENTS events
 * beside the argument rows. With "cut" the call_paths table stays empty, as after a trace that was cut short.
 *
 *   java -cp duckdb_jdbc.jar GenTrace.java FILE EVENTS THREADS [cut]
 */
public class GenTrace {
    public static void main(String[] args) throws Exception {
        Path file = Path.of(args[0]);
        long events = Long.parseLong(args[1]);
        int threads = Integer.parseInt(args[2]);
        boolean cut = args.length > 3 && args[3].equals("cut");
        Files.deleteIfExists(file);
        // Ten events a unit beside its argument row: EVENTS is the count the summary shows.
        long units = events / 10;
        try (Connection c = DriverManager.getConnection("jdbc:duckdb:" + file.toAbsolutePath());
                Statement s = c.createStatement()) {
            s.execute("CREATE TABLE runs(host INTEGER, client VARCHAR, jdk VARCHAR, vendor VARCHAR, vm VARCHAR,"
                    + " command VARCHAR, record VARCHAR, started TIMESTAMP, ended TIMESTAMP, ending VARCHAR,"
                    + " problem VARCHAR, agent_problem VARCHAR, registered INTEGER, instrumented INTEGER,"
                    + " events BIGINT)");
            s.execute("CREATE TABLE lost(host INTEGER, reason VARCHAR, events BIGINT)");
            s.execute("CREATE TABLE threads(host INTEGER, thread INTEGER, name VARCHAR, events BIGINT)");
            s.execute("CREATE TABLE classes(host INTEGER, class VARCHAR, digest VARCHAR, instrumented BOOLEAN,"
                    + " reason VARCHAR)");
            s.execute("CREATE TABLE traced(host INTEGER, method INTEGER)");
            s.execute("CREATE TABLE methods(method INTEGER, class VARCHAR, name VARCHAR, descriptor VARCHAR,"
                    + " static BOOLEAN, line INTEGER)");
            s.execute("CREATE TABLE lines(method INTEGER, bci INTEGER, line INTEGER)");
            s.execute("CREATE TABLE objects(host INTEGER, object BIGINT, class VARCHAR, length INTEGER, text VARCHAR)");
            s.execute("CREATE TABLE exceptions(host INTEGER, thread INTEGER, seq BIGINT, class VARCHAR,"
                    + " message VARCHAR, method INTEGER, where_text VARCHAR, bci INTEGER, line INTEGER)");
            s.execute("CREATE TABLE events(host INTEGER, thread INTEGER, seq BIGINT, time BIGINT, kind TINYINT,"
                    + " method INTEGER, site INTEGER, field INTEGER, object BIGINT, slot INTEGER, vkind VARCHAR,"
                    + " vlong BIGINT, vdouble DOUBLE, depth INTEGER, frame BIGINT)");
            s.execute("CREATE TABLE call_paths(host INTEGER, path INTEGER, parent INTEGER, thread_group VARCHAR,"
                    + " method INTEGER, calls BIGINT, nanos BIGINT, throws BIGINT, exceptions BIGINT)");
            // Methods 1-40 call one of 41-47, which calls one of 48-52 (or itself); 53 is the sibling.
            s.execute("INSERT INTO methods SELECT m, 'bench.C' || (m % 9), 'm' || m, '(I)V', true, 10 * m"
                    + " FROM range(1, 54) t(m)");
            s.execute("INSERT INTO lines SELECT m, 0, 10 * m FROM range(1, 54) t(m)");
            s.execute("INSERT INTO traced SELECT 1, m FROM range(1, 54) t(m)");
            s.execute("INSERT INTO classes SELECT DISTINCT 1, class, 'd', true, NULL FROM methods");
            s.execute("INSERT INTO threads SELECT 1, t, 'pool-1-thread-' || t, NULL FROM range(1, " + (threads + 1)
                    + ") r(t)");
            // One unit: i, kind, role (a b c d), depth, index of the frame's enter in the unit.
            s.execute("CREATE TEMP TABLE unit AS SELECT * FROM (VALUES"
                    + " (0, 1, 'a', 1, NULL), (1, 1, 'b', 2, 0), (2, 1, 'c', 3, 1), (3, 2, 'c', 3, 2),"
                    + " (4, 1, 'c', 3, 1), (5, 2, 'c', 3, 4), (6, 2, 'b', 2, 1), (7, 1, 'd', 2, 0),"
                    + " (8, 5, 'd', 2, 7), (9, 2, 'd', 2, 7), (10, 2, 'a', 1, 0)) v(i, kind, role, depth, fi)");
            String method = "CASE e.role WHEN 'a' THEN 1 + u % 40 WHEN 'b' THEN 41 + u % 7"
                    + " WHEN 'c' THEN CASE WHEN u % 5 = 0 THEN 41 + u % 7 ELSE 48 + u % 5 END ELSE 53 END";
            String throwing = "(u % 1000 = 0)";
            s.execute("INSERT INTO events SELECT 1, 1 + u % " + threads + ", (u // " + threads + ") * 11 + e.i,"
                    + " ((u // " + threads + ") * 11 + e.i) * 150 + (u % 7) * 20,"
                    + " CASE WHEN e.i = 8 AND " + throwing + " THEN 4 WHEN e.i = 9 AND " + throwing + " THEN 3"
                    + " ELSE e.kind END, " + method + ", NULL, NULL, NULL,"
                    + " CASE WHEN e.kind = 5 AND NOT " + throwing + " THEN 0 END,"
                    + " CASE WHEN e.kind = 5 AND NOT " + throwing + " THEN 'I' END,"
                    + " CASE WHEN e.kind = 5 AND NOT " + throwing + " THEN u END, NULL, e.depth,"
                    + " CASE WHEN e.fi IS NOT NULL THEN (u // " + threads + ") * 11 + e.fi END"
                    + " FROM range(0, " + units + ") r(u), unit e ORDER BY 2, 3");
            s.execute("INSERT INTO exceptions SELECT host, thread, seq, 'java.lang.IllegalStateException',"
                    + " 'bad ' || (seq % 3), method, NULL, 4, 10 * method FROM events WHERE kind = 4");
            long total = units * 11;
            s.execute("INSERT INTO runs VALUES (1, 'bench', '17', 'vendor', 'vm', 'bench.Main', 'values',"
                    + " TIMESTAMP '2026-01-01 00:00:00', " + (cut ? "NULL" : "TIMESTAMP '2026-01-01 00:01:00'")
                    + ", '" + (cut ? "cut" : "exit") + "', "
                    + (cut ? "'the trace ended without its end frame (after 123 bytes)'" : "NULL")
                    + ", NULL, 900, 9, " + total + ")");
            s.execute("UPDATE threads SET events = (SELECT count(*) FROM events e WHERE e.thread = threads.thread)");
            if (!cut) {
                // The call tree of the unit, one root per thread group (all threads are one group here).
                s.execute("CREATE TEMP TABLE shape AS SELECT u, " + method.replace("e.role", "'a'") + " AS a, "
                        + method.replace("e.role", "'b'") + " AS b, "
                        + method.replace("e.role", "'c'") + " AS c, " + throwing + " AS threw FROM range(0, "
                        + units + ") r(u)");
                s.execute("CREATE TEMP TABLE p AS SELECT row_number() OVER (ORDER BY a, b, c, d) AS path, * FROM ("
                        + " SELECT a, NULL::INTEGER b, NULL::INTEGER c, NULL::INTEGER d, count(*) n, 0 x FROM shape GROUP BY a"
                        + " UNION ALL SELECT a, b, NULL, NULL, count(*), 0 FROM shape GROUP BY a, b"
                        + " UNION ALL SELECT a, b, c, NULL, 2 * count(*), 0 FROM shape GROUP BY a, b, c"
                        + " UNION ALL SELECT a, NULL, NULL, 53, count(*), sum(threw::INT) FROM shape GROUP BY a)");
                s.execute("INSERT INTO call_paths SELECT 1, p.path, coalesce(q.path, 0), 'pool-1-thread-*',"
                        + " coalesce(p.d, p.c, p.b, p.a), p.n, p.n * 150, "
                        + " p.x,"
                        + " p.x"
                        + " FROM p LEFT JOIN p q ON q.a = p.a AND ((p.d IS NOT NULL AND q.b IS NULL AND q.d IS NULL"
                        + " AND q.c IS NULL) OR (p.d IS NULL AND p.c IS NOT NULL AND q.b = p.b AND q.c IS NULL"
                        + " AND q.d IS NULL) OR (p.d IS NULL AND p.c IS NULL AND p.b IS NOT NULL AND q.b IS NULL"
                        + " AND q.c IS NULL AND q.d IS NULL))");
            }
            s.execute("CHECKPOINT");
        }
    }
}
