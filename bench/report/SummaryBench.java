import java.nio.file.Files;
import java.nio.file.Path;
import java.sql.Connection;
import java.sql.DriverManager;
import java.util.Arrays;
import java.util.Properties;

/**
 * The summary as the collector makes it at the end of a host's trace, in its own process (the
 * driver loaded, the database open): the text, then the page from the same Summary.Host. Prints "text MS" and "html MS",
 * the median of ROUNDS rounds, the first round being the one the collector pays.
 *
 *   java -cp zev-collector.jar:duckdb_jdbc.jar SummaryBench.java TRACE ROUNDS
 */
public class SummaryBench {
    public static void main(String[] args) throws Exception {
        Properties p = new Properties();
        p.setProperty("duckdb.read_only", "true");
        int rounds = Integer.parseInt(args[1]);
        double[] text = new double[rounds];
        double[] html = new double[rounds];
        Path page = Files.createTempFile("zev-summary-bench", ".html");
        try (Connection c = DriverManager.getConnection("jdbc:duckdb:" + Path.of(args[0]).toAbsolutePath(), p)) {
            for (int i = 0; i < rounds; i++) {
                long t0 = System.nanoTime();
                zev.collector.Summary.Host h = zev.collector.Summary.load(c, 1);
                String s = h.text(15, null);
                long t1 = System.nanoTime();
                h.writeHtml(page, s);
                long t2 = System.nanoTime();
                text[i] = (t1 - t0) / 1e6;
                html[i] = (t2 - t1) / 1e6;
            }
        } finally {
            Files.deleteIfExists(page);
        }
        System.out.printf("first %.0f%n", text[0]);
        System.out.printf("text %.0f%n", median(text));
        System.out.printf("html %.0f%n", median(html));
    }

    private static double median(double[] v) {
        double[] s = v.clone();
        Arrays.sort(s);
        return s[s.length / 2];
    }
}
