package zev.query;

/**
 * A JSON text written in one pass: objects and arrays opened and closed in order, commas put in
 * by the writer. Longs that a browser's numbers cannot hold exactly (object ids) go as strings.
 */
final class Json {
    private final StringBuilder out = new StringBuilder();
    // One flag per open container: whether the next item needs a comma before it; and the
    // container's closing bracket.
    private final java.util.ArrayDeque<Boolean> open = new java.util.ArrayDeque<>();
    private final StringBuilder closers = new StringBuilder();
    private boolean afterKey;

    Json object() {
        item();
        out.append('{');
        open.push(false);
        closers.append('}');
        return this;
    }

    Json array() {
        item();
        out.append('[');
        open.push(false);
        closers.append(']');
        return this;
    }

    Json end() {
        out.append(closers.charAt(closers.length() - 1));
        closers.setLength(closers.length() - 1);
        open.pop();
        return this;
    }

    Json key(String k) {
        item();
        string(k);
        out.append(':');
        afterKey = true;
        return this;
    }

    Json value(String s) {
        item();
        if (s == null) out.append("null");
        else string(s);
        return this;
    }

    Json value(long n) {
        item();
        out.append(n);
        return this;
    }

    Json value(Long n) {
        return n == null ? nul() : value(n.longValue());
    }

    Json value(Integer n) {
        return n == null ? nul() : value(n.longValue());
    }

    Json value(boolean b) {
        item();
        out.append(b);
        return this;
    }

    Json nul() {
        item();
        out.append("null");
        return this;
    }

    Json field(String k, String v) {
        return key(k).value(v);
    }

    Json field(String k, long v) {
        return key(k).value(v);
    }

    Json field(String k, Long v) {
        return key(k).value(v);
    }

    Json field(String k, Integer v) {
        return key(k).value(v);
    }

    Json field(String k, boolean v) {
        return key(k).value(v);
    }

    @Override
    public String toString() {
        return out.toString();
    }

    private void item() {
        if (afterKey) {
            afterKey = false;
            return;
        }
        if (open.isEmpty()) return;
        if (open.peek()) out.append(',');
        else {
            open.pop();
            open.push(true);
        }
    }

    private void string(String s) {
        out.append('"');
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            switch (c) {
                case '"': out.append("\\\""); break;
                case '\\': out.append("\\\\"); break;
                case '\n': out.append("\\n"); break;
                case '\r': out.append("\\r"); break;
                case '\t': out.append("\\t"); break;
                default:
                    // Below space, and the two separators that end a line in JavaScript; "<" so
                    // that no text can close a script element.
                    if (c < 0x20 || c == '\u2028' || c == '\u2029' || c == '<') {
                        out.append(String.format("\\u%04x", (int) c));
                    } else {
                        out.append(c);
                    }
            }
        }
        out.append('"');
    }
}
