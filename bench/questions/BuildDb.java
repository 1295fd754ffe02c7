import java.nio.file.Files;
import java.nio.file.Path;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.Statement;
import java.util.HashMap;
import java.util.Map;

/**
 * Builds a DuckDB file from SQL scripts, run one after the other: java -cp duckdb_jdbc.jar
 * BuildDb.java OUT.duckdb SCRIPT.sql... [NAME=NUMBER ...]. ${NAME} in the script becomes NUMBER (numbers only, so the
 * script stays what it says). Statements end with ';' at the end of a line; each one's time is
 * printed. A line "-- @repeat NAME FROM TO" runs the next statement once for each NAME from FROM
 * to TO - 1, ${NAME} replaced by it.
 */
public final class BuildDb {
    public static void main(String[] args) throws Exception {
        if (args.length < 2) {
            System.err.println("usage: BuildDb OUT.duckdb SCRIPT.sql... [NAME=NUMBER ...]");
            System.exit(2);
        }
        Map<String, String> vars = new HashMap<>();
        StringBuilder scripts = new StringBuilder();
        for (int i = 1; i < args.length; i++) {
            if (!args[i].contains("=")) {
                scripts.append(Files.readString(Path.of(args[i]))).append('\n');
                continue;
            }
            String[] kv = args[i].split("=", 2);
            if (kv.length != 2 || !kv[1].matches("[0-9]+")) {
                System.err.println("BuildDb: " + args[i] + " is not NAME=NUMBER");
                System.exit(2);
            }
            vars.put(kv[0], kv[1]);
        }
        String script = scripts.toString();
        for (Map.Entry<String, String> v : vars.entrySet()) script = script.replace("${" + v.getKey() + "}", v.getValue());
        java.util.Set<String> repeated = new java.util.HashSet<>();
        java.util.regex.Matcher r = java.util.regex.Pattern.compile("(?m)^-- @repeat (\\w+) ").matcher(script);
        while (r.find()) repeated.add(r.group(1));
        java.util.regex.Matcher missing = java.util.regex.Pattern.compile("\\$\\{(\\w+)\\}").matcher(script);
        while (missing.find()) {
            if (!repeated.contains(missing.group(1))) {
                System.err.println("BuildDb: the script needs a value for " + missing.group(1));
                System.exit(2);
            }
        }
        Files.deleteIfExists(Path.of(args[0]));
        Files.deleteIfExists(Path.of(args[0] + ".wal"));
        try (Connection c = DriverManager.getConnection("jdbc:duckdb:" + Path.of(args[0]).toAbsolutePath());
                Statement st = c.createStatement()) {
            for (String sql : script.split(";[ \t]*\r?\n")) {
                java.util.regex.Matcher repeat = java.util.regex.Pattern.compile("(?m)^-- @repeat (\\w+) ([0-9]+) ([0-9]+)$").matcher(sql);
                String body = sql.replaceAll("(?m)^\\s*--.*$", "").trim();
                if (body.isEmpty()) continue;
                long t0 = System.nanoTime();
                if (repeat.find()) {
                    int to = Integer.parseInt(repeat.group(3));
                    for (int i = Integer.parseInt(repeat.group(2)); i < to; i++) {
                        st.execute(body.replace("${" + repeat.group(1) + "}", Integer.toString(i)));
                    }
                } else {
                    st.execute(body);
                }
                String head = body.replaceAll("\\s+", " ");
                System.err.printf("%7.2f s  %s%n", (System.nanoTime() - t0) / 1e9, head.length() > 70 ? head.substring(0, 70) + "..." : head);
            }
        }
    }
}
