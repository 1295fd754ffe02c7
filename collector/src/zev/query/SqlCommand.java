package zev.query;

import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.ResultSetMetaData;
import java.sql.SQLException;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;

/**
 * zev sql TRACE QUERY [--limit N] [--json]: a query of the developer's own. The trace is open
 * read-only and without access to other files (no COPY TO, ATTACH or reading files).
 */
public final class SqlCommand implements Main.Command {
    static final String NAME = "sql";

    @Override
    public int run(String[] argv) throws Exception {
        Args a = Args.parse(NAME, argv, Set.of("limit"), Set.of("json"));
        a.expect(NAME, "TRACE", "QUERY");
        long limit = a.number(NAME, "limit", 100, 0, 1_000_000_000);
        try (Connection db = TraceDb.openSealed(a.positional.get(0))) {
            Table t;
            long rows = 0;
            try (PreparedStatement ps = db.prepareStatement(a.positional.get(1))) {
                if (!ps.execute()) throw new Main.Failure("sql: the query returned no rows (only queries are run)");
                try (ResultSet rs = ps.getResultSet()) {
                    ResultSetMetaData md = rs.getMetaData();
                    int n = md.getColumnCount();
                    List<String> cols = new ArrayList<>();
                    for (int i = 1; i <= n; i++) {
                        cols.add(md.getColumnLabel(i));
                        cols.add(md.getColumnLabel(i));
                    }
                    t = new Table(cols.toArray(new String[0]));
                    while (rs.next()) {
                        rows++;
                        if (limit > 0 && rows > limit) continue;
                        t.row();
                        for (int i = 1; i <= n; i++) {
                            Object v = rs.getObject(i);
                            if (v == null) t.add("NULL", null);
                            else if (v instanceof Number || v instanceof Boolean) t.add(String.valueOf(v), v);
                            else t.add(String.valueOf(v), String.valueOf(v));
                        }
                    }
                }
            } catch (SQLException e) {
                throw new Main.Failure("sql: " + Main.oneLine(e.getMessage()));
            }
            t.print(System.out, a.flag("json"), rows - t.size());
        }
        return 0;
    }
}
