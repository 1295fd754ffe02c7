package zev.collector;

import java.nio.file.Path;
import java.sql.ResultSet;
import java.sql.Statement;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The trace database's writer, driven as a trace connection's thread drives it. */
final class WriterTests {
    @TempDir
    Path dir;

    /**
     * Rows of the smaller tables that reach their bound go in on their own: the events batch the
     * connection's thread is filling stays the writer's, so the rows it goes on adding are kept.
     */
    @Test
    void smallRowsLeaveTheEventsBatch() throws Exception {
        Path file = dir.resolve("trace.duckdb");
        TraceStore store = TraceStore.create(file, StructureDb.open(dir.resolve("structure")));
        try {
            TraceStore.Writer w = store.writer(1, 2);
            TraceStore.Events filling = w.events;
            filling.add(1, 0, 10, 1, 7, 1, -1);
            for (int i = 0; i < TraceStore.SMALL_ROWS; i++) w.row("lines", 7, i, i + 1);
            if (w.events != filling) throw new AssertionError("the batch being filled was handed to a lane");
            filling.add(1, 1, 20, 2, 7, 1, -1);
            w.eventsStaged();
            w.close();
            try (java.sql.Connection c = store.reader(); Statement s = c.createStatement();
                    ResultSet r = s.executeQuery("SELECT (SELECT count(*) FROM events), (SELECT count(*) FROM lines)")) {
                r.next();
                String got = r.getLong(1) + " events, " + r.getLong(2) + " lines";
                String want = "2 events, " + TraceStore.SMALL_ROWS + " lines";
                if (!got.equals(want)) throw new AssertionError("expected " + want + ", got " + got);
            }
        } finally {
            store.close();
        }
    }

    /**
     * Objects rows go in as staged, every one once, past their bound and DuckDB's chunks, among
     * events batches; a commit holds every row staged before it.
     */
    @Test
    void objectsRowsAsStaged() throws Exception {
        Path file = dir.resolve("trace.duckdb");
        TraceStore store = TraceStore.create(file, StructureDb.open(dir.resolve("structure")));
        int total = TraceStore.OBJECT_ROWS + 3001;
        int flushAt = 5000;
        String[] classes = {"java.lang.String", "[I", "demo.Tally"};
        try (java.sql.Connection c = store.reader()) {
            TraceStore.Writer w = store.writer(3, 2);
            for (int i = 0; i < total; i++) {
                long id = i % 2 == 0 ? i + 1 : (1L << 62) | i;
                w.object(id, classes[i % 3], i % 3 == 1 ? i % 700 : -1, text(i));
                if (i % 1000 == 999) {
                    w.events.add(1, i, i, 1, 7, 1, -1);
                    w.eventsStaged();
                }
                if (i == flushAt - 1) {
                    w.flush();
                    long seen = count(c, "SELECT count(*) FROM objects");
                    if (seen != flushAt) throw new AssertionError("after the commit: " + seen + " objects of " + flushAt);
                }
            }
            w.close();
            try (Statement s = c.createStatement();
                    ResultSet r = s.executeQuery("SELECT host, object, class, length, text FROM objects ORDER BY object")) {
                java.util.Map<Long, Integer> want = new java.util.TreeMap<>();
                for (int i = 0; i < total; i++) want.put(i % 2 == 0 ? i + 1 : (1L << 62) | i, i);
                for (Map.Entry<Long, Integer> e : want.entrySet()) {
                    int i = e.getValue();
                    if (!r.next()) throw new AssertionError("no row for object " + e.getKey());
                    String got = r.getInt(1) + " " + r.getLong(2) + " " + r.getString(3) + " " + r.getObject(4) + " " + r.getString(5);
                    String expected = "3 " + e.getKey() + " " + classes[i % 3] + " " + (i % 3 == 1 ? i % 700 : -1) + " " + text(i);
                    if (!got.equals(expected)) throw new AssertionError("expected " + expected + ", got " + got);
                }
                if (r.next()) throw new AssertionError("a row more: object " + r.getLong(2));
            }
        } finally {
            store.close();
        }
    }

    /** Texts of every kind the wire brings: empty, short, past DuckDB's inline 12 bytes, not ASCII. */
    private static String text(int i) {
        switch (i % 4) {
            case 0: return "";
            case 1: return "t" + i;
            case 2: return "a longer text than twelve bytes " + i;
            default: return "\u00e9t\u00e9 \u4e2d ? " + i;
        }
    }

    private static long count(java.sql.Connection c, String sql) throws Exception {
        try (Statement s = c.createStatement(); ResultSet r = s.executeQuery(sql)) {
            r.next();
            return r.getLong(1);
        }
    }
}
