package zev.collector;

import java.nio.file.Path;
import java.sql.ResultSet;
import java.sql.Statement;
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
}
