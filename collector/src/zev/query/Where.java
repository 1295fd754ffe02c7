package zev.query;

import java.util.ArrayList;
import java.util.List;
import java.util.TreeSet;

/**
 * The --where language of zev calls, compiled to a SQL condition over one row per call. Only
 * the shape of the SQL comes from here; every literal of the user's text becomes a bound
 * parameter.
 *
 *   expr  := and ( ("||" | "or") and )*
 *   and   := not ( ("&&" | "and") not )*
 *   not   := ("!" | "not") not | "(" expr ")" | cmp
 *   cmp   := name op literal | literal op name          op: == != < <= > >=
 *   name  := arg0 .. arg255 | this | result | thrown | thread | duration
 *   literal := null | true | false | 42 | -1.5 | "text" | 'c' | #12 (an object id) | 3ms (ns us ms s)
 *
 * A comparison holds only for a value of a comparable kind (result > 3 never holds for a string
 * result) and a != b is !(a == b). A string compares with a String object's text; thrown with a
 * string compares its class, named in full or by a suffix (IllegalArgumentException).
 *
 * The row the condition reads (alias c) has host and thread, and the columns of what it uses():
 * t0 and t1 (enter and exit times) for duration, ending (2 returned, 3 threw, null without an
 * exit) and thrown (its object id) for thrown, receiver for this, rk/rl/rd (the result's vkind,
 * vlong, vdouble) for result, and aNk/aNl/aNd for each argument N in args().
 */
public final class Where {
    static final int MAX_LENGTH = 4096;
    static final int MAX_DEPTH = 64;

    private final String text;
    private final List<Token> tokens = new ArrayList<>();
    private int at;
    private int depth;
    private final List<Object> params = new ArrayList<>();
    private final TreeSet<Integer> args = new TreeSet<>();
    /** Where this is first read, if it is. */
    private Token thisToken;
    /** The first name in the text that reads a recorded value (this, argN, result, thrown's object). */
    private Token valueToken;
    /** Where each argument index is first read, in the order of the text. */
    private final java.util.LinkedHashMap<Integer, Token> argTokens = new java.util.LinkedHashMap<>();
    private final java.util.Set<String> names = new java.util.HashSet<>();
    private String sql;

    private Where(String text) {
        this.text = text;
    }

    /** Compiles text or fails with one line naming the position (1 = its first character). */
    public static Where compile(String text) throws Main.Failure {
        Where w = new Where(text);
        if (text.length() > MAX_LENGTH) throw new Main.Failure("bad --where: longer than " + MAX_LENGTH + " characters", 2);
        w.lex();
        if (w.tokens.size() == 1) throw w.error(w.tokens.get(0), "expected a condition such as result > 3");
        w.sql = w.or();
        Token t = w.peek();
        if (t.kind != Kind.END) throw w.error(t, "expected && or || or the end, not " + t.describe());
        return w;
    }

    public String sql() {
        return sql;
    }

    /** The bound parameters, in the order of the ? in sql(). */
    public List<Object> params() {
        return params;
    }

    /** Whether the condition reads name (this, result, thrown, thread or duration). */
    public boolean uses(String name) {
        return names.contains(name);
    }

    /** The argument indexes the condition reads. */
    public TreeSet<Integer> args() {
        return args;
    }

    /**
     * Refuses an argN that none of the methods has: it would match nothing, which reads as "no
     * such calls" rather than as a mistake. Overloads of different arity take the largest.
     */
    public void fit(java.sql.Connection db, List<MethodNames.Member> methods) throws Main.Failure, java.sql.SQLException {
        if (valueToken != null) fitLevel(db);
        if (thisToken != null) fitThis(db, methods);
        int most = 0;
        for (MethodNames.Member m : methods) {
            if (m.descriptor == null || !m.descriptor.startsWith("(")) return;  // arity unknown: nothing to hold it to
            most = Math.max(most, Descriptors.argumentCount(m.descriptor));
        }
        for (java.util.Map.Entry<Integer, Token> e : argTokens.entrySet()) {
            if (e.getKey() < most) continue;
            String takes = most == 0 ? "takes no arguments" : (methods.size() > 1 ? "takes at most " : "takes ") + most
                    + (most == 1 ? " argument (arg0)" : " arguments (arg0..arg" + (most - 1) + ")");
            throw error(e.getValue(), methods.get(0).shortName() + " has no arg" + e.getKey() + ": it " + takes);
        }
    }

    /**
     * Refuses a name that reads a recorded value where the trace records none (every run at
     * --record calls): it would match nothing, or every call for a !=, without saying why.
     */
    private void fitLevel(java.sql.Connection db) throws Main.Failure, java.sql.SQLException {
        try (java.sql.Statement st = db.createStatement();
                java.sql.ResultSet rs = st.executeQuery("SELECT count(*) FILTER (WHERE record IN ('values', 'state')),"
                        + " count(*) FILTER (WHERE record = 'calls') FROM runs")) {
            rs.next();
            if (rs.getLong(1) == 0 && rs.getLong(2) > 0) {
                String what = valueToken.text.equals("thrown") ? "thrown compared with an object or a class" : valueToken.text;
                throw error(valueToken, what + " needs a trace recorded with --record values or state");
            }
        }
    }

    /**
     * Refuses this where no call can have a receiver: every method is static or a constructor
     * (whose object is not initialised at its entry). Where the trace does not say which methods
     * are static, a method with calls none of which had a receiver is static.
     */
    private void fitThis(java.sql.Connection db, List<MethodNames.Member> methods) throws Main.Failure, java.sql.SQLException {
        StringBuilder unknown = new StringBuilder();
        boolean constructors = true;
        for (MethodNames.Member m : methods) {
            if (m.name.equals("<init>")) continue;
            constructors = false;
            if (Boolean.FALSE.equals(m.isStatic)) return;
            if (m.isStatic == null) unknown.append(unknown.length() == 0 ? "" : ", ").append(m.id);
        }
        MethodNames.Member first = methods.get(0);
        if (constructors) {
            throw error(thisToken, first.shortName() + " has no this at its entry: a constructor's object is its result");
        }
        if (unknown.length() > 0) {
            String calls = "SELECT 1 FROM events WHERE kind = 1 AND method IN (" + unknown + ")";
            try (java.sql.Statement st = db.createStatement()) {
                try (java.sql.ResultSet rs = st.executeQuery(calls + " AND object IS NOT NULL LIMIT 1")) {
                    if (rs.next()) return;
                }
                try (java.sql.ResultSet rs = st.executeQuery(calls + " LIMIT 1")) {
                    if (!rs.next()) return;  // no calls: nothing to tell it by
                }
            }
        }
        throw error(thisToken, first.shortName() + (methods.size() > 1 ? " has no this: it is static" : " is static: it has no this"));
    }

    // --- lexer

    enum Kind { NAME, NUMBER, STRING, CHAR, OBJECT, OP, LPAREN, RPAREN, NOT, AND, OR, END }

    static final class Token {
        final Kind kind;
        final int pos;
        final String text;  // a name, an operator, a string's or char's value, a number's digits
        final String unit;  // a number's unit, or null

        Token(Kind kind, int pos, String text, String unit) {
            this.kind = kind;
            this.pos = pos;
            this.text = text;
            this.unit = unit;
        }

        String describe() {
            switch (kind) {
                case END: return "the end";
                case STRING: return "a string";
                case CHAR: return "a char";
                default: return "'" + Values.clip(text + (unit == null ? "" : unit), 30) + "'";
            }
        }
    }

    private Main.Failure error(Token t, String message) {
        return error(t.pos, message);
    }

    private Main.Failure error(int pos, String message) {
        return new Main.Failure("bad --where at " + (pos + 1) + ": " + message, 2);
    }

    private void lex() throws Main.Failure {
        int i = 0;
        int n = text.length();
        while (true) {
            while (i < n && Character.isWhitespace(text.charAt(i))) i++;
            if (i >= n) {
                tokens.add(new Token(Kind.END, n, "", null));
                return;
            }
            char c = text.charAt(i);
            int start = i;
            if (Character.isLetter(c) || c == '_') {
                while (i < n && (Character.isLetterOrDigit(text.charAt(i)) || text.charAt(i) == '_')) i++;
                String word = text.substring(start, i);
                Kind k = word.equals("and") ? Kind.AND : word.equals("or") ? Kind.OR : word.equals("not") ? Kind.NOT : Kind.NAME;
                tokens.add(new Token(k, start, word, null));
            } else if (Character.isDigit(c) || (c == '-' && i + 1 < n && (Character.isDigit(text.charAt(i + 1)) || text.charAt(i + 1) == '.'))
                    || (c == '.' && i + 1 < n && Character.isDigit(text.charAt(i + 1)))) {
                i++;
                while (i < n && (Character.isDigit(text.charAt(i)) || text.charAt(i) == '.')) i++;
                if (i < n && (text.charAt(i) == 'e' || text.charAt(i) == 'E') && i + 1 < n
                        && (Character.isDigit(text.charAt(i + 1)) || ((text.charAt(i + 1) == '-' || text.charAt(i + 1) == '+')
                                && i + 2 < n && Character.isDigit(text.charAt(i + 2))))) {
                    i += 2;
                    while (i < n && Character.isDigit(text.charAt(i))) i++;
                }
                String digits = text.substring(start, i);
                int unitStart = i;
                while (i < n && Character.isLetter(text.charAt(i))) i++;
                String unit = i > unitStart ? text.substring(unitStart, i) : null;
                if (unit != null && !unit.matches("ns|us|ms|s")) throw error(unitStart, "unknown unit '" + Values.clip(unit, 20) + "' (ns, us, ms, s)");
                tokens.add(new Token(Kind.NUMBER, start, digits, unit));
            } else if (c == '"' || c == '\'') {
                StringBuilder sb = new StringBuilder();
                i++;
                while (true) {
                    if (i >= n) throw error(start, "unterminated " + (c == '"' ? "string" : "char"));
                    char d = text.charAt(i);
                    if (d == c) {
                        i++;
                        break;
                    }
                    if (d == '\\') {
                        if (i + 1 >= n) throw error(i, "unterminated escape");
                        char e = text.charAt(i + 1);
                        switch (e) {
                            case 'n': sb.append('\n'); i += 2; break;
                            case 't': sb.append('\t'); i += 2; break;
                            case 'r': sb.append('\r'); i += 2; break;
                            case '\\': case '"': case '\'': sb.append(e); i += 2; break;
                            case 'u':
                                if (i + 6 > n || !text.substring(i + 2, i + 6).matches("[0-9a-fA-F]{4}")) throw error(i, "\\u needs four hex digits");
                                sb.append((char) Integer.parseInt(text.substring(i + 2, i + 6), 16));
                                i += 6;
                                break;
                            default: throw error(i, "unknown escape \\" + e);
                        }
                    } else {
                        sb.append(d);
                        i++;
                    }
                }
                if (c == '\'' && sb.length() != 1) throw error(start, "a char literal holds one character ('x'); strings take \"\"");
                tokens.add(new Token(c == '"' ? Kind.STRING : Kind.CHAR, start, sb.toString(), null));
            } else if (c == '#') {
                i++;
                while (i < n && Character.isDigit(text.charAt(i))) i++;
                if (i == start + 1) throw error(start, "# needs an object id (#12)");
                tokens.add(new Token(Kind.OBJECT, start, text.substring(start + 1, i), null));
            } else if (c == '(' || c == ')') {
                i++;
                tokens.add(new Token(c == '(' ? Kind.LPAREN : Kind.RPAREN, start, String.valueOf(c), null));
            } else {
                String two = i + 1 < n ? text.substring(i, i + 2) : "";
                if (two.equals("==") || two.equals("!=") || two.equals("<=") || two.equals(">=")) {
                    tokens.add(new Token(Kind.OP, start, two, null));
                    i += 2;
                } else if (two.equals("&&")) {
                    tokens.add(new Token(Kind.AND, start, two, null));
                    i += 2;
                } else if (two.equals("||")) {
                    tokens.add(new Token(Kind.OR, start, two, null));
                    i += 2;
                } else if (c == '<' || c == '>') {
                    tokens.add(new Token(Kind.OP, start, String.valueOf(c), null));
                    i++;
                } else if (c == '!') {
                    tokens.add(new Token(Kind.NOT, start, "!", null));
                    i++;
                } else if (c == '=') {
                    throw error(start, "'=' compares nothing: write ==");
                } else {
                    throw error(start, "unexpected '" + c + "'");
                }
            }
        }
    }

    // --- parser, emitting SQL as it goes

    private Token peek() {
        return tokens.get(at);
    }

    private Token next() {
        return tokens.get(at++);
    }

    private String or() throws Main.Failure {
        String left = and();
        while (peek().kind == Kind.OR) {
            next();
            left = "(" + left + " OR " + and() + ")";
        }
        return left;
    }

    private String and() throws Main.Failure {
        boolean top = depth == 0 && factors == null;
        if (top) factors = new ArrayList<>();
        String left = factor(top);
        while (peek().kind == Kind.AND) {
            next();
            left = "(" + left + " AND " + factor(top) + ")";
        }
        if (top && peek().kind == Kind.OR) factors = List.of();  // an OR at the top: no conjunct holds alone
        return left;
    }

    /** One operand of an AND; at the top, recorded as a conjunct with its parameters and names. */
    private String factor(boolean top) throws Main.Failure {
        if (!top) return not();
        int firstParam = params.size();
        Conjunct c = new Conjunct();
        current = c;
        String sql = not();
        current = null;
        c.sql = sql;
        c.params = new ArrayList<>(params.subList(firstParam, params.size()));
        if (factors instanceof ArrayList) factors.add(c);
        return sql;
    }

    /** A condition that every matching call meets, with what it reads. */
    public static final class Conjunct {
        String sql;
        List<Object> params;
        final java.util.Set<String> names = new java.util.HashSet<>();
        final TreeSet<Integer> args = new TreeSet<>();

        /**
         * The condition read off single events rather than whole calls, when it reads one kind
         * of event only: the exit (result, thrown), one argument (argN) or the enter (this).
         * The SQL reads the events row e; null when the condition needs more than one event.
         */
        public String onEvents() {
            boolean exit = names.contains("result") || names.contains("thrown");
            boolean self = names.contains("this");
            boolean other = names.contains("duration") || names.contains("thread");
            if (other || (exit ? 1 : 0) + (self ? 1 : 0) + (args.isEmpty() ? 0 : 1) != 1 || args.size() > 1) return null;
            String e = sql.replace("c.host", "e.host").replace("c.thread", "e.thread");
            if (exit) {
                return "e.kind IN (2, 3) AND " + e.replace("c.rk", "CASE WHEN e.kind = 2 THEN e.vkind END")
                        .replace("c.rl", "CASE WHEN e.kind = 2 THEN e.vlong END").replace("c.rd", "CASE WHEN e.kind = 2 THEN e.vdouble END")
                        .replace("c.ending", "e.kind").replace("c.thrown", "CASE WHEN e.kind = 3 THEN e.object END");
            }
            if (self) return "e.kind = 1 AND " + e.replace("c.receiver", "e.object");
            int i = args.first();
            return "e.kind = 5 AND e.slot = " + i + " AND " + e.replace("c.a" + i + "k", "e.vkind").replace("c.a" + i + "l", "e.vlong")
                    .replace("c.a" + i + "d", "e.vdouble");
        }

        public List<Object> params() {
            return params;
        }

        /** Whether onEvents() reads exits (whose seq is then the call's exit). */
        public boolean readsExit() {
            return names.contains("result") || names.contains("thrown");
        }
    }

    private List<Conjunct> factors;
    private Conjunct current;

    /** The conjuncts of an AND at the top of the condition (the whole condition when it has no AND). */
    public List<Conjunct> conjuncts() {
        return factors == null ? List.of() : factors;
    }

    private String not() throws Main.Failure {
        Token t = peek();
        if (++depth > MAX_DEPTH) throw error(t, "nested deeper than " + MAX_DEPTH);
        try {
            if (t.kind == Kind.NOT) {
                next();
                return "(NOT " + not() + ")";
            }
            if (t.kind == Kind.LPAREN) {
                next();
                String inner = or();
                Token close = next();
                if (close.kind != Kind.RPAREN) throw error(close, "expected ) to close the ( at " + (t.pos + 1) + ", not " + close.describe());
                return inner;
            }
            return comparison();
        } finally {
            depth--;
        }
    }

    private static boolean isLiteral(Token t) {
        switch (t.kind) {
            case NUMBER: case STRING: case CHAR: case OBJECT: return true;
            case NAME: return t.text.equals("null") || t.text.equals("true") || t.text.equals("false");
            default: return false;
        }
    }

    private String comparison() throws Main.Failure {
        Token a = next();
        if (a.kind == Kind.END) throw error(a, "expected a condition, not the end");
        Token op = next();
        if (op.kind != Kind.OP) {
            throw error(op, isLiteral(a) || a.kind == Kind.NAME ? "expected a comparison (== != < <= > >=) after "
                    + a.describe() + ", not " + op.describe() : "expected a name such as arg0 or result, not " + a.describe());
        }
        Token b = next();
        if (b.kind == Kind.END) throw error(b, "expected a value after " + op.text);
        Token name;
        Token literal;
        String o = op.text;
        if (a.kind == Kind.NAME && !isLiteral(a)) {
            name = a;
            literal = b;
        } else if (b.kind == Kind.NAME && !isLiteral(b) && isLiteral(a)) {
            name = b;
            literal = a;
            o = flip(o);
        } else {
            throw error(a, "a comparison takes a name (arg0, this, result, thrown, thread, duration) and a value");
        }
        if (!isLiteral(literal)) {
            throw error(literal, literal.kind == Kind.NAME ? "compare " + name.text + " with a value, not with " + literal.describe()
                    : "expected a value, not " + literal.describe());
        }
        String eq = compare(name, o.equals("!=") ? "==" : o, literal, op);
        String s = "COALESCE(" + eq + ", FALSE)";
        if (!o.equals("!=")) return s;
        // A call the trace ends in has no result and threw nothing: != holds for ended calls only.
        boolean ended = name.text.equals("result") || name.text.equals("thrown") || name.text.equals("duration");
        return ended ? "(c.ending IS NOT NULL AND NOT " + s + ")" : "(NOT " + s + ")";
    }

    private static String flip(String op) {
        switch (op) {
            case "<": return ">";
            case ">": return "<";
            case "<=": return ">=";
            case ">=": return "<=";
            default: return op;
        }
    }

    private static final String INTEGRAL = "('B', 'S', 'I', 'J', 'b', 's', 'i', 'j', 'C', 'c')";
    private static final String FLOATING = "('F', 'D', 'f', 'd')";

    /** The SQL of name op literal, where op is never != (the caller negates ==). */
    private String compare(Token name, String op, Token lit, Token opToken) throws Main.Failure {
        String n = name.text;
        names.add(n);
        if (current != null) current.names.add(n);
        boolean ordering = !op.equals("==");
        if (n.equals("duration")) {
            if (lit.kind != Kind.NUMBER) throw error(lit, "duration compares with a time such as 1ms");
            if (lit.unit == null) throw error(lit, "duration needs a unit: " + lit.text + "ns, " + lit.text + "us, " + lit.text + "ms or " + lit.text + "s");
            params.add(nanos(lit));
            return "(c.t1 - c.t0) " + op + " ?";
        }
        if (lit.kind == Kind.NUMBER && lit.unit != null) throw error(lit, "only duration compares with a time");
        if (n.equals("thread")) {
            if (lit.kind != Kind.STRING) throw error(lit, "thread compares with a name in quotes: thread == \"main\"");
            if (ordering) throw error(opToken, "thread takes == or !=");
            params.add(lit.text);
            return "EXISTS (SELECT 1 FROM threads tn WHERE tn.host = c.host AND tn.thread = c.thread AND tn.name = ?)";
        }
        if (n.equals("this") && thisToken == null) thisToken = name;
        // thrown == null asks whether the call threw, which every level records.
        boolean readsValue = n.equals("this") || n.equals("result") || n.startsWith("arg")
                || (n.equals("thrown") && !(lit.kind == Kind.NAME && lit.text.equals("null")));
        if (readsValue && valueToken == null) valueToken = name;
        if (n.equals("this") || n.equals("thrown")) {
            String col = n.equals("this") ? "c.receiver" : "c.thrown";
            if (lit.text.equals("null") && lit.kind == Kind.NAME) {
                if (ordering) throw error(opToken, "null takes == or !=");
                // An exit by exception has no thrown object below the values level: it still threw.
                return n.equals("this") ? "(c.receiver IS NULL)" : "(c.ending = 2)";
            }
            if (ordering) throw error(opToken, n + " takes == or !=");
            if (lit.kind == Kind.OBJECT) {
                params.add(objectId(lit));
                return "(" + col + " = ?)";
            }
            if (lit.kind == Kind.STRING && n.equals("thrown")) {
                params.add(lit.text);
                params.add("." + lit.text);
                params.add("$" + lit.text);
                return "((c.host, c.thrown) IN (SELECT o.host, o.object FROM objects o WHERE o.class = ? OR ends_with(o.class, ?)"
                        + " OR ends_with(o.class, ?)))";
            }
            if (lit.kind == Kind.STRING) return stringIs("'L'", "c.receiver", lit);
            throw error(lit, n + " compares with null, an object id (#12)" + (n.equals("thrown") ? " or a class name in quotes" : " or a string"));
        }
        String k, l, d;
        if (n.equals("result")) {
            k = "c.rk";
            l = "c.rl";
            d = "c.rd";
        } else if (n.matches("arg(0|[1-9][0-9]{0,2})") && Integer.parseInt(n.substring(3)) <= 255) {
            int i = Integer.parseInt(n.substring(3));
            args.add(i);
            argTokens.putIfAbsent(i, name);
            if (current != null) current.args.add(i);
            k = "c.a" + i + "k";
            l = "c.a" + i + "l";
            d = "c.a" + i + "d";
        } else {
            throw error(name, "unknown name '" + Values.clip(n, 30) + "' (arg0..arg255, this, result, thrown, thread, duration)");
        }
        switch (lit.kind) {
            case NAME:
                if (ordering) throw error(opToken, lit.text + " takes == or !=");
                if (lit.text.equals("null")) return "(" + k + " = 'N')";
                params.add(lit.text.equals("true") ? 1L : 0L);
                return "(" + k + " IN ('Z', 'z') AND " + l + " = ?)";
            case CHAR:
                params.add((long) lit.text.charAt(0));
                return "(" + k + " IN ('C', 'c') AND " + l + " " + op + " ?)";
            case OBJECT:
                if (ordering) throw error(opToken, "an object id takes == or !=");
                params.add(objectId(lit));
                return "(" + k + " = 'L' AND " + l + " = ?)";
            case STRING:
                if (ordering) throw error(opToken, "a string takes == or !=");
                return stringIs(k, l, lit);
            case NUMBER: {
                Long whole = wholeNumber(lit);
                double real = realNumber(lit);
                if (whole != null) {
                    params.add(whole);
                    params.add(real);
                    return "((" + k + " IN " + INTEGRAL + " AND " + l + " " + op + " ?) OR (" + k + " IN " + FLOATING + " AND " + d + " " + op + " ?))";
                }
                params.add(real);
                params.add(real);
                return "((" + k + " IN " + INTEGRAL + " AND CAST(" + l + " AS DOUBLE) " + op + " ?) OR (" + k + " IN " + FLOATING + " AND " + d + " " + op + " ?))";
            }
            default:
                throw error(lit, "expected a value, not " + lit.describe());
        }
    }

    /**
     * A String object with exactly that text. objects keeps a string's first 256 chars and its
     * length: a longer literal is matched on both.
     */
    private String stringIs(String kind, String id, Token lit) {
        String s = lit.text;
        params.add(s.length() > 256 ? s.substring(0, 256) : s);
        params.add((long) s.length());
        String kindTest = kind.equals("'L'") ? id + " IS NOT NULL" : kind + " = 'L'";
        // Uncorrelated: the few objects with that text are found first, then matched by id.
        return "(" + kindTest + " AND (c.host, " + id + ") IN (SELECT o.host, o.object FROM objects o"
                + " WHERE o.class = 'java.lang.String' AND o.text = ? AND o.length = ?))";
    }

    private Long objectId(Token t) throws Main.Failure {
        try {
            return Long.parseLong(t.text);
        } catch (NumberFormatException e) {
            throw error(t, "object id out of range");
        }
    }

    private Long wholeNumber(Token t) throws Main.Failure {
        if (t.text.matches("-?[0-9]+")) {
            try {
                return Long.parseLong(t.text);
            } catch (NumberFormatException e) {
                throw error(t, "number out of range");
            }
        }
        return null;
    }

    private double realNumber(Token t) throws Main.Failure {
        try {
            double v = Double.parseDouble(t.text);
            if (Double.isFinite(v)) return v;
        } catch (NumberFormatException e) {
            // said below
        }
        throw error(t, "not a number: '" + Values.clip(t.text, 30) + "'");
    }

    private long nanos(Token t) throws Main.Failure {
        double v = realNumber(t);
        double scale;
        switch (t.unit) {
            case "ns": scale = 1; break;
            case "us": scale = 1e3; break;
            case "ms": scale = 1e6; break;
            default: scale = 1e9;
        }
        double ns = v * scale;
        if (Math.abs(ns) > 9e18) throw error(t, "time out of range");
        return Math.round(ns);
    }
}
