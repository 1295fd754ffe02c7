import java.nio.file.Files;
import java.nio.file.Path;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.Statement;

/**
 * Writes a trace database from SQL files, for the page's tests and benchmark:
 *   java -cp build/lib/duckdb_jdbc.jar tests/page/MakeTrace.java OUT.duckdb FILE.sql...
 * Statements end with a semicolon at the end of a line; lines starting with -- are comments.
 */
public final class MakeTrace {
    public static void main(String[] args) throws Exception {
        if (args.length < 2) {
            System.err.println("usage: MakeTrace OUT.duckdb FILE.sql...");
            System.exit(2);
        }
        Files.deleteIfExists(Path.of(args[0]));
        try (Connection c = DriverManager.getConnection("jdbc:duckdb:" + Path.of(args[0]).toAbsolutePath());
             Statement s = c.createStatement()) {
            for (int i = 1; i < args.length; i++) {
                for (String statement : statements(Files.readString(Path.of(args[i])))) s.execute(statement);
            }
        }
    }

    static java.util.List<String> statements(String sql) {
        java.util.List<String> out = new java.util.ArrayList<>();
        StringBuilder cur = new StringBuilder();
        for (String line : sql.split("\n")) {
            if (line.strip().startsWith("--")) continue;
            cur.append(line).append('\n');
            if (line.strip().endsWith(";")) {
                out.add(cur.toString().strip().replaceAll(";$", ""));
                cur.setLength(0);
            }
        }
        if (!cur.toString().isBlank()) out.add(cur.toString().strip());
        return out;
    }
}
