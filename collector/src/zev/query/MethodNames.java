package zev.query;

import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * Methods and fields named as a developer writes them: demo.Parser.digit, demo.Parser.digit(C)I,
 * digit(C), or a suffix at a package or nesting boundary such as Parser.digit or digit. An exact
 * class name wins over suffixes; names of several classes are ambiguous; a method's overloads
 * are all taken unless a descriptor (or its argument part) is given.
 */
public final class MethodNames {
    private MethodNames() {}

    /** A method or field row: id, class, name, descriptor, static, first line (methods; else null). */
    public static final class Member {
        public final int id;
        public final String cls;
        public final String name;
        public final String descriptor;
        /** Null where the trace does not record it. */
        public final Boolean isStatic;
        public final Integer line;

        Member(int id, String cls, String name, String descriptor, Boolean isStatic, Integer line) {
            this.id = id;
            this.cls = cls;
            this.name = name;
            this.descriptor = descriptor;
            this.isStatic = isStatic;
            this.line = line;
        }

        /** Parser.digit: what a table shows. */
        public String shortName() {
            return Values.simple(cls) + "." + name;
        }

        /** demo.Parser.digit(C)I */
        public String fullName() {
            return cls + "." + name + (descriptor == null ? "" : descriptor);
        }
    }

    public static List<Member> methods(Connection db, String given) throws Main.Failure, SQLException {
        return resolve(db, given, "method", "SELECT method, class, name, descriptor, static, line FROM methods WHERE name = ?");
    }

    public static List<Member> fields(Connection db, String given) throws Main.Failure, SQLException {
        return resolve(db, given, "field", "SELECT field, class, name, descriptor, static, NULL FROM fields WHERE name = ?");
    }

    /** Every method row by id, for naming callers and frames. */
    public static Map<Integer, Member> allMethods(Connection db) throws SQLException {
        Map<Integer, Member> all = new HashMap<>();
        try (PreparedStatement ps = db.prepareStatement("SELECT method, class, name, descriptor, static, line FROM methods");
                ResultSet rs = ps.executeQuery()) {
            while (rs.next()) all.put(rs.getInt(1), row(rs));
        }
        return all;
    }

    private static Member row(ResultSet rs) throws SQLException {
        Object line = rs.getObject(6);
        return new Member(rs.getInt(1), rs.getString(2), rs.getString(3), rs.getString(4), (Boolean) rs.getObject(5),
                line == null ? null : ((Number) line).intValue());
    }

    private static List<Member> resolve(Connection db, String given, String what, String sql) throws Main.Failure,
            SQLException {
        String descriptor = null;
        String dotted = given;
        int paren = given.indexOf('(');
        if (paren >= 0) {
            descriptor = given.substring(paren);
            dotted = given.substring(0, paren);
        }
        int dot = dotted.lastIndexOf('.');
        String owner = dot < 0 ? "" : dotted.substring(0, dot);
        String name = dot < 0 ? dotted : dotted.substring(dot + 1);
        if (name.isEmpty() || (dot >= 0 && owner.isEmpty())) {
            throw new Main.Failure("'" + Values.clip(given, 80) + "' is not a " + what + " name (Class." + (what.equals("method") ? "method" : "field") + ")", 2);
        }
        List<Member> exact = new ArrayList<>();
        List<Member> suffix = new ArrayList<>();
        try (PreparedStatement ps = db.prepareStatement(sql)) {
            ps.setString(1, name);
            try (ResultSet rs = ps.executeQuery()) {
                while (rs.next()) {
                    Member m = row(rs);
                    if (descriptor != null && !matchesDescriptor(m.descriptor, descriptor)) continue;
                    // A nested class as the source names it (Lexer.Token) is the class Lexer$Token.
                    String nested = m.cls.replace('$', '.');
                    if (owner.isEmpty() || m.cls.equals(owner) || nested.equals(owner)) {
                        (owner.isEmpty() ? suffix : exact).add(m);
                    } else if (endsAtBoundary(m.cls, owner) || endsAtBoundary(nested, owner)) {
                        suffix.add(m);
                    }
                }
            }
        }
        List<Member> found = !exact.isEmpty() ? exact : suffix;
        if (found.isEmpty()) {
            throw new Main.Failure("no " + what + " " + Values.clip(given, 80) + " in the trace" + (what.equals("field") ? whyNoField(db) : ""));
        }
        Set<String> owners = new LinkedHashSet<>();
        for (Member m : found) owners.add(m.cls + "." + m.name);
        if (owners.size() > 1) {
            List<String> sorted = new ArrayList<>(owners);
            java.util.Collections.sort(sorted);
            StringBuilder sb = new StringBuilder(Values.clip(given, 80) + " is ambiguous: ");
            for (int i = 0; i < sorted.size() && i < 10; i++) sb.append(i == 0 ? "" : ", ").append(sorted.get(i));
            if (sorted.size() > 10) sb.append(", ... (" + sorted.size() + " in all)");
            throw new Main.Failure(sb.toString());
        }
        found.sort((a, b) -> Integer.compare(a.id, b.id));
        return found;
    }

    /** A field the program has may still be unknown to the trace: say which fields it knows. */
    private static String whyNoField(Connection db) throws SQLException {
        try (PreparedStatement ps = db.prepareStatement("SELECT count(*) FILTER (WHERE record = 'state'), string_agg(DISTINCT record, ', ') FROM runs");
                ResultSet rs = ps.executeQuery()) {
            if (rs.next() && rs.getLong(1) == 0 && rs.getString(2) != null) {
                return ": field writes are recorded by --record state, and it was recorded with --record " + rs.getString(2);
            }
        }
        return " (it knows the fields that traced methods write)";
    }

    private static boolean endsAtBoundary(String cls, String owner) {
        return cls.endsWith(owner) && cls.length() > owner.length() && boundary(cls.charAt(cls.length() - owner.length() - 1));
    }

    private static boolean boundary(char c) {
        return c == '.' || c == '$';
    }

    /** (C)I matches exactly; (C) matches any return type. */
    private static boolean matchesDescriptor(String actual, String given) {
        if (actual == null) return false;
        return given.endsWith(")") ? actual.startsWith(given) : actual.equals(given);
    }
}
