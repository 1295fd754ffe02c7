package zev.query;

import java.io.PrintStream;
import java.util.ArrayList;
import java.util.List;

/**
 * What a command prints: aligned columns that stay readable in a terminal and in a pipe (no
 * color, long cells cut), or with --json one JSON array of objects holding the full values.
 */
public final class Table {
    /** Longest cell of the text form; the JSON form keeps every character. */
    static final int CELL_WIDTH = 72;

    private final String[] headers;
    private final String[] keys;
    private final List<String[]> texts = new ArrayList<>();
    private final List<Object[]> values = new ArrayList<>();
    private String[] text;
    private Object[] value;
    private int filled;

    /** Alternating header and JSON key: "EVENT", "event", "THREAD", "thread", ... */
    public Table(String... headersAndKeys) {
        int n = headersAndKeys.length / 2;
        headers = new String[n];
        keys = new String[n];
        for (int i = 0; i < n; i++) {
            headers[i] = headersAndKeys[2 * i];
            keys[i] = headersAndKeys[2 * i + 1];
        }
    }

    /** Starts a row; add() its cells in column order. */
    public Table row() {
        text = new String[headers.length];
        value = new Object[headers.length];
        texts.add(text);
        values.add(value);
        filled = 0;
        return this;
    }

    /** A cell shown as text, given to tools as json (a String, Number, Boolean or null). */
    public Table add(String shown, Object json) {
        text[filled] = shown == null ? "" : shown;
        value[filled] = json;
        filled++;
        return this;
    }

    /** A cell whose text is its JSON value. */
    public Table add(Object both) {
        return add(both == null ? "" : String.valueOf(both), both);
    }

    /** The rows as JSON objects, for a table nested in another's cell. */
    public List<Object> jsonRows() {
        List<Object> rows = new ArrayList<>();
        for (Object[] v : values) {
            java.util.LinkedHashMap<String, Object> m = new java.util.LinkedHashMap<>();
            for (int c = 0; c < keys.length; c++) m.put(keys[c], v[c]);
            rows.add(m);
        }
        return rows;
    }

    public int size() {
        return texts.size();
    }

    /** Prints the rows; more is how many rows the limit left out. */
    public void print(PrintStream out, boolean json, long more) {
        if (json) {
            printJson(out);
            if (more > 0) System.err.println("zev: " + more + " more (raise --limit, or --limit 0 for all)");
            return;
        }
        int[] width = new int[headers.length];
        for (int c = 0; c < headers.length; c++) width[c] = headers[c].length();
        List<String[]> shown = new ArrayList<>();
        for (String[] r : texts) {
            String[] s = new String[r.length];
            for (int c = 0; c < r.length; c++) {
                s[c] = clip(r[c]);
                width[c] = Math.max(width[c], s[c].length());
            }
            shown.add(s);
        }
        StringBuilder sb = new StringBuilder();
        line(sb, headers, width);
        for (String[] s : shown) line(sb, s, width);
        if (more > 0) sb.append("... ").append(more).append(" more\n");
        out.print(sb);
        out.flush();
    }

    private static String clip(String s) {
        String one = s.replace('\n', ' ').replace('\r', ' ');
        return one.length() <= CELL_WIDTH ? one : one.substring(0, CELL_WIDTH - 3) + "...";
    }

    private static void line(StringBuilder sb, String[] cells, int[] width) {
        int start = sb.length();
        for (int c = 0; c < cells.length; c++) {
            sb.append(cells[c]);
            if (c + 1 < cells.length) for (int i = cells[c].length(); i < width[c] + 2; i++) sb.append(' ');
        }
        while (sb.length() > start && sb.charAt(sb.length() - 1) == ' ') sb.setLength(sb.length() - 1);
        sb.append('\n');
    }

    private void printJson(PrintStream out) {
        StringBuilder sb = new StringBuilder("[");
        for (int r = 0; r < values.size(); r++) {
            sb.append(r == 0 ? "\n  {" : ",\n  {");
            Object[] v = values.get(r);
            for (int c = 0; c < keys.length; c++) {
                if (c > 0) sb.append(", ");
                json(sb, keys[c]);
                sb.append(": ");
                json(sb, v[c]);
            }
            sb.append('}');
        }
        sb.append(values.isEmpty() ? "]\n" : "\n]\n");
        out.print(sb);
        out.flush();
    }

    static void json(StringBuilder sb, Object v) {
        if (v == null) {
            sb.append("null");
        } else if (v instanceof Boolean || v instanceof Integer || v instanceof Long) {
            sb.append(v);
        } else if (v instanceof Number) {
            double d = ((Number) v).doubleValue();
            if (Double.isFinite(d)) sb.append(v);
            else sb.append('"').append(d).append('"');
        } else if (v instanceof java.util.Map) {
            sb.append('{');
            boolean first = true;
            for (java.util.Map.Entry<?, ?> e : ((java.util.Map<?, ?>) v).entrySet()) {
                if (!first) sb.append(", ");
                first = false;
                json(sb, String.valueOf(e.getKey()));
                sb.append(": ");
                json(sb, e.getValue());
            }
            sb.append('}');
        } else if (v instanceof List) {
            sb.append('[');
            List<?> l = (List<?>) v;
            for (int i = 0; i < l.size(); i++) {
                if (i > 0) sb.append(", ");
                json(sb, l.get(i));
            }
            sb.append(']');
        } else {
            String s = String.valueOf(v);
            sb.append('"');
            for (int i = 0; i < s.length(); i++) {
                char c = s.charAt(i);
                switch (c) {
                    case '"': sb.append("\\\""); break;
                    case '\\': sb.append("\\\\"); break;
                    case '\n': sb.append("\\n"); break;
                    case '\r': sb.append("\\r"); break;
                    case '\t': sb.append("\\t"); break;
                    default:
                        if (c < 0x20 || c == 0x2028 || c == 0x2029) sb.append(String.format("\\u%04x", (int) c));
                        else sb.append(c);
                }
            }
            sb.append('"');
        }
    }
}
