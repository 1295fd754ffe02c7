import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.ResultSet;
import java.sql.Statement;
import java.util.Properties;

/** Prints the entries (calls) recorded in a trace database: java -cp duckdb_jdbc.jar CountCalls.java DB */
public final class CountCalls {
    public static void main(String[] args) throws Exception {
        Properties p = new Properties();
        p.setProperty("duckdb.read_only", "true");
        try (Connection c = DriverManager.getConnection("jdbc:duckdb:" + args[0], p);
                Statement s = c.createStatement();
                ResultSet r = s.executeQuery("SELECT count(*) FROM events WHERE kind = 1")) {
            r.next();
            System.out.println(r.getLong(1));
        }
    }
}
