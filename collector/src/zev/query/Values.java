package zev.query;

/**
 * A recorded value as a developer reads it: 42, 'x', 3.5, "text", Integer 7, demo.Tally#12,
 * int[3]#5, Color.RED, null. Objects need their row of the objects table (class, length, text).
 */
public final class Values {
    private Values() {}

    /** vkind, vlong and vdouble of an event; objClass, objLength and objText of its object (or null). */
    public static String render(String vkind, Long vlong, Double vdouble, String objClass, Integer objLength,
            String objText) {
        if (vkind == null || vkind.isEmpty()) return "";
        long l = vlong == null ? 0 : vlong;
        double d = vdouble == null ? 0 : vdouble;
        switch (vkind) {
            case "V": return "";
            case "N": return "null";
            case "Z": return l != 0 ? "true" : "false";
            case "B": case "S": case "I": case "J": return Long.toString(l);
            case "C": return quoteChar((char) l);
            case "F": return Float.toString((float) d);
            case "D": return Double.toString(d);
            case "z": return "Boolean " + (l != 0);
            case "b": return "Byte " + l;
            case "s": return "Short " + l;
            case "i": return "Integer " + l;
            case "j": return "Long " + l;
            case "c": return "Character " + quoteChar((char) l);
            case "f": return "Float " + (float) d;
            case "d": return "Double " + d;
            case "L": return object(l, objClass, objLength, objText);
            default: return "?" + vkind;
        }
    }

    /**
     * A recorded value as --json gives it: a number (a Long, a Float or Double), a boolean, a
     * char as a one-char string, null (also for no value), a string as its text, and any other
     * object (a string cut by the recording too) as an object with its id, class, length and text.
     */
    public static Object json(String vkind, Long vlong, Double vdouble, String objClass, Integer objLength,
            String objText) {
        if (vkind == null || vkind.isEmpty()) return null;
        long l = vlong == null ? 0 : vlong;
        double d = vdouble == null ? 0 : vdouble;
        switch (vkind) {
            case "Z": case "z": return l != 0;
            case "B": case "S": case "I": case "J": case "b": case "s": case "i": case "j": return l;
            case "C": case "c": return String.valueOf((char) l);
            case "F": case "f": return (float) d;
            case "D": case "d": return d;
            case "L": return jsonObject(l, objClass, objLength, objText);
            default: return null;  // V (no value), N (null)
        }
    }

    /** An object as --json gives it: a whole string as its text; else id, class, length (strings, arrays), text. */
    public static Object jsonObject(long id, String cls, Integer length, String text) {
        boolean string = "java.lang.String".equals(cls);
        if (string && text != null && (length == null || length <= text.length())) return text;
        java.util.Map<String, Object> o = new java.util.LinkedHashMap<>();
        o.put("id", id);
        if (cls == null) return o;
        o.put("class", cls);
        if (length != null && length >= 0) o.put("length", length);
        // A string's first chars, an enum constant's name.
        if (text != null && !text.isEmpty()) o.put("text", text);
        return o;
    }

    public static String object(long id, String cls, Integer length, String text) {
        if (cls == null) return "#" + id;
        if (cls.equals("java.lang.String")) {
            String t = quote(text == null ? "" : text);
            return length != null && text != null && length > text.length() ? t + "... (" + length + " chars)" : t;
        }
        if (cls.startsWith("[")) return arrayType(cls) + "[" + (length == null ? "?" : length) + "]#" + id;
        if (text != null && !text.isEmpty()) return simple(cls) + "." + text;  // an enum constant
        return cls + "#" + id;
    }

    static String simple(String cls) {
        int dot = cls.lastIndexOf('.');
        return dot < 0 ? cls : cls.substring(dot + 1);
    }

    /** "[I" as int, "[[Ljava.lang.String;" as java.lang.String[] (the outer length is shown apart). */
    static String arrayType(String cls) {
        String inner = cls.substring(1);
        StringBuilder dims = new StringBuilder();
        while (inner.startsWith("[")) {
            dims.append("[]");
            inner = inner.substring(1);
        }
        String base;
        switch (inner.charAt(0)) {
            case 'Z': base = "boolean"; break;
            case 'B': base = "byte"; break;
            case 'C': base = "char"; break;
            case 'S': base = "short"; break;
            case 'I': base = "int"; break;
            case 'J': base = "long"; break;
            case 'F': base = "float"; break;
            case 'D': base = "double"; break;
            case 'L': base = inner.substring(1, inner.length() - 1); break;
            default: base = inner;
        }
        return base + dims;
    }

    /** At most max chars of s, with "..." in place of the rest: for names echoed in a message. */
    public static String clip(String s, int max) {
        return s.length() <= max ? s : s.substring(0, max) + "...";
    }

    public static String quote(String s) {
        StringBuilder sb = new StringBuilder("\"");
        for (char c : s.toCharArray()) escape(sb, c, '"');
        return sb.append('"').toString();
    }

    static String quoteChar(char c) {
        StringBuilder sb = new StringBuilder("'");
        escape(sb, c, '\'');
        return sb.append('\'').toString();
    }

    private static void escape(StringBuilder sb, char c, char quote) {
        if (c == quote || c == '\\') sb.append('\\').append(c);
        else if (c == '\n') sb.append("\\n");
        else if (c == '\t') sb.append("\\t");
        else if (c == '\r') sb.append("\\r");
        else if (c < 0x20 || c == 0x7f) sb.append(String.format("\\u%04x", (int) c));
        else sb.append(c);
    }
}
