package zev.query;

import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.util.ArrayList;
import java.util.Collection;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * The objects rows of the values a command shows, fetched once for all of them: ask() every
 * object id first, then render().
 */
public final class ObjectRows {
    /** An objects row: class, length (-1 when neither string nor array), text. */
    public static final class Row {
        public final String cls;
        public final Integer length;
        public final String text;

        Row(String cls, Integer length, String text) {
            this.cls = cls;
            this.length = length;
            this.text = text;
        }
    }

    private final Connection db;
    private final Map<Integer, Set<Long>> wanted = new HashMap<>();
    private final Map<Integer, Map<Long, Row>> rows = new HashMap<>();

    public ObjectRows(Connection db) {
        this.db = db;
    }

    /** Notes an object id to fetch; a value that is no object (vkind other than L) is ignored. */
    public void ask(int host, String vkind, Long id) {
        if ("L".equals(vkind) && id != null) ask(host, id);
    }

    public void ask(int host, Long id) {
        if (id != null && !loaded(host, id)) wanted.computeIfAbsent(host, h -> new HashSet<>()).add(id);
    }

    private boolean loaded(int host, long id) {
        Map<Long, Row> m = rows.get(host);
        return m != null && m.containsKey(id);
    }

    public Row get(int host, Long id) throws SQLException {
        if (id == null) return null;
        fetch();
        Map<Long, Row> m = rows.get(host);
        return m == null ? null : m.get(id);
    }

    /** A recorded value as Values renders it. */
    public String render(int host, String vkind, Long vlong, Double vdouble) throws SQLException {
        Row r = "L".equals(vkind) ? get(host, vlong) : null;
        return Values.render(vkind, vlong, vdouble, r == null ? null : r.cls, r == null ? null : r.length,
                r == null ? null : r.text);
    }

    /** A recorded value as --json gives it (Values.json). */
    public Object json(int host, String vkind, Long vlong, Double vdouble) throws SQLException {
        Row r = "L".equals(vkind) ? get(host, vlong) : null;
        return Values.json(vkind, vlong, vdouble, r == null ? null : r.cls, r == null ? null : r.length,
                r == null ? null : r.text);
    }

    /** An object id (a receiver, a thrown object) as --json gives it; null for none. */
    public Object jsonObject(int host, Long id) throws SQLException {
        return id == null ? null : json(host, "L", id, null);
    }

    /** An object id (a receiver, a thrown object) as Values renders it; "" for none. */
    public String renderObject(int host, Long id) throws SQLException {
        return id == null ? "" : render(host, "L", id, null);
    }

    private void fetch() throws SQLException {
        for (Map.Entry<Integer, Set<Long>> e : wanted.entrySet()) {
            Map<Long, Row> m = rows.computeIfAbsent(e.getKey(), h -> new HashMap<>());
            List<Long> ids = new ArrayList<>(e.getValue());
            for (int from = 0; from < ids.size(); from += 500) {
                List<Long> part = ids.subList(from, Math.min(ids.size(), from + 500));
                for (Long id : part) m.put(id, null);
                try (PreparedStatement ps = db.prepareStatement("SELECT object, class, length, text FROM objects WHERE host = ? AND object IN ("
                        + placeholders(part.size()) + ")")) {
                    ps.setInt(1, e.getKey());
                    for (int i = 0; i < part.size(); i++) ps.setLong(i + 2, part.get(i));
                    try (ResultSet rs = ps.executeQuery()) {
                        while (rs.next()) {
                            Object len = rs.getObject(3);
                            m.put(rs.getLong(1), new Row(rs.getString(2), len == null ? null : ((Number) len).intValue(),
                                    rs.getString(4)));
                        }
                    }
                }
            }
        }
        wanted.clear();
    }

    /** "?, ?, ?": n bound parameters, never values. */
    public static String placeholders(int n) {
        StringBuilder sb = new StringBuilder();
        for (int i = 0; i < n; i++) sb.append(i == 0 ? "?" : ", ?");
        return sb.toString();
    }

    static String placeholders(Collection<?> c) {
        return placeholders(c.size());
    }
}
