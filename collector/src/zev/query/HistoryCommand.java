package zev.query;

import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * zev history TRACE CLASS.FIELD [--object ID] [--host N] [--limit N] [--json]: every write of a
 * field in time order, each with the value it replaced (the previous write to the same object's
 * field; "?" when the trace has none).
 */
public final class HistoryCommand implements Main.Command {
    static final String NAME = "history";

    @Override
    public int run(String[] argv) throws Exception {
        Args a = Args.parse(NAME, argv, Set.of("object", "host", "limit"), Set.of("json"));
        a.expect(NAME, "TRACE", "CLASS.FIELD");
        long limit = a.number(NAME, "limit", 100, 0, 1_000_000_000);
        Long object = a.value("object") == null ? null : ObjectCommand.objectId(a.value("object"));
        try (Connection db = TraceDb.open(a.positional.get(0))) {
            List<MethodNames.Member> fields = MethodNames.fields(db, a.positional.get(1));
            Integer host = Threads.host(db, NAME, a.positional.get(0), a.value("host"));
            List<Object> params = new ArrayList<>();
            // The first writes in time order hold, for each of them, the write before it to the same
            // object: the old values come from the page alone, not from a window over every write.
            StringBuilder filter = new StringBuilder(" FROM events WHERE kind = 6 AND field IN (" + ObjectRows.placeholders(fields.size()) + ")");
            for (MethodNames.Member f : fields) params.add(f.id);
            if (object != null) {
                filter.append(" AND object = ?");
                params.add(object);
            }
            if (host != null) {
                filter.append(" AND host = ?");
                params.add(host);
            }
            // Host by host: the sort on time alone lets the scan skip the row groups after the page.
            long total = 0;
            List<long[]> hosts = new ArrayList<>();
            try (PreparedStatement ps = db.prepareStatement("SELECT host, count(*)" + filter + " GROUP BY host ORDER BY host")) {
                CallsCommand.bind(ps, params);
                try (ResultSet rs = ps.executeQuery()) {
                    while (rs.next()) hosts.add(new long[] {rs.getLong(1), rs.getLong(2)});
                }
            }
            // An id the trace never saw is a mistake, not an object whose field nobody wrote.
            if (hosts.isEmpty() && object != null && !ObjectCommand.known(db, object, host)) {
                throw new Main.Failure("no object " + object + " in the trace" + (host == null ? "" : " on host " + host));
            }
            List<Object[]> rows = new ArrayList<>();
            ObjectRows objects = new ObjectRows(db);
            for (long[] h : hosts) {
                total += h[1];
                long want = limit == 0 ? h[1] : Math.min(h[1], limit - rows.size());
                if (want <= 0) continue;
                String sql = "WITH w AS (SELECT host, thread, seq, time, site, field, object, vkind, vlong, vdouble" + filter
                        + " AND host = ? ORDER BY time, thread, seq LIMIT ?)"
                        + " SELECT w.host, w.thread, w.seq, w.time, w.object, w.vkind, w.vlong, w.vdouble,"
                        + " lag(w.vkind) OVER p, lag(w.vlong) OVER p, lag(w.vdouble) OVER p, s.line, s.method"
                        + " FROM w LEFT JOIN sites s ON s.site = w.site"
                        + " WINDOW p AS (PARTITION BY w.field, w.object ORDER BY w.time, w.thread, w.seq)"
                        + " ORDER BY w.time, w.thread, w.seq";
                List<Object> p = new ArrayList<>(params);
                p.add((int) h[0]);
                p.add(want);
                try (PreparedStatement ps = db.prepareStatement(sql)) {
                    CallsCommand.bind(ps, p);
                    try (ResultSet rs = ps.executeQuery()) {
                        while (rs.next()) {
                            Object[] r = new Object[13];
                            for (int i = 0; i < 13; i++) r[i] = rs.getObject(i + 1);
                            rows.add(r);
                            int hh = ((Number) r[0]).intValue();
                            objects.ask(hh, asLong(r[4]));
                            objects.ask(hh, (String) r[5], asLong(r[6]));
                            objects.ask(hh, (String) r[8], asLong(r[9]));
                        }
                    }
                }
            }
            Threads names = Threads.load(db);
            Map<Integer, MethodNames.Member> all = MethodNames.allMethods(db);
            List<String> cols = new ArrayList<>(List.of("EVENT", "event", "THREAD", "thread", "TIME ms", "time_ms"));
            cols.addAll(List.of("OBJECT", "object", "OLD", "old", "NEW", "new", "METHOD", "method", "LINE", "line"));
            Table t = new Table(cols.toArray(new String[0]));
            for (Object[] r : rows) {
                int h = ((Number) r[0]).intValue();
                int th = ((Number) r[1]).intValue();
                long time = ((Number) r[3]).longValue();
                t.row().add(EventRef.format(h, th, ((Number) r[2]).longValue())).add(names.name(h, th))
                        .add(names.startMillis(h, time), Math.round(names.millis(h, time) * 1000) / 1000.0);
                t.add(r[4] == null ? "(static)" : objects.renderObject(h, asLong(r[4])), objects.jsonObject(h, asLong(r[4])));
                t.add(r[8] == null ? "?" : objects.render(h, (String) r[8], asLong(r[9]), asDouble(r[10])),
                        r[8] == null ? Map.of("unknown", true) : objects.json(h, (String) r[8], asLong(r[9]), asDouble(r[10])));
                t.add(objects.render(h, (String) r[5], asLong(r[6]), asDouble(r[7])),
                        objects.json(h, (String) r[5], asLong(r[6]), asDouble(r[7])));
                MethodNames.Member m = r[12] == null ? null : all.get(((Number) r[12]).intValue());
                t.add(m == null ? "" : m.shortName(), m == null ? null : m.cls + "." + m.name);
                Integer line = r[11] == null ? null : ((Number) r[11]).intValue();
                t.add(line == null ? "" : String.valueOf(line), line);
            }
            t.print(System.out, a.flag("json"), total - rows.size());
        }
        return 0;
    }

    static Long asLong(Object o) {
        return o == null ? null : ((Number) o).longValue();
    }

    static Double asDouble(Object o) {
        return o == null ? null : ((Number) o).doubleValue();
    }
}
