package zev.query;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.SQLException;
import java.util.Properties;
import java.util.stream.Stream;

/** Opens a trace database for reading: a .duckdb file, or a directory's newest one. */
public final class TraceDb {
    private TraceDb() {}

    public static Path resolve(String trace) throws Main.Failure {
        Path p = Paths.get(trace);
        if (Files.isDirectory(p)) {
            try (Stream<Path> files = Files.list(p)) {
                return files.filter(f -> f.getFileName().toString().endsWith(".duckdb") && Files.isRegularFile(f))
                        .max((a, b) -> {
                            try {
                                return Files.getLastModifiedTime(a).compareTo(Files.getLastModifiedTime(b));
                            } catch (IOException e) {
                                return 0;
                            }
                        })
                        .orElseThrow(() -> new Main.Failure("no trace database (*.duckdb) in " + trace));
            } catch (IOException e) {
                throw new Main.Failure("cannot list " + trace + ": " + e.getMessage());
            }
        }
        if (!Files.isRegularFile(p)) throw new Main.Failure("no such trace: " + trace);
        return p;
    }

    /** A read-only connection: several tools may read one trace at once. */
    public static Connection open(String trace) throws Main.Failure, SQLException {
        return open(trace, new Properties());
    }

    /**
     * Read-only and shut off from every other file, with settings that cannot be changed back:
     * for a query the developer writes (zev sql), which could otherwise COPY into files, ATTACH a
     * database for writing or read files.
     */
    public static Connection openSealed(String trace) throws Main.Failure, SQLException {
        Properties props = new Properties();
        props.setProperty("enable_external_access", "false");
        props.setProperty("lock_configuration", "true");
        return open(trace, props);
    }

    private static Connection open(String trace, Properties props) throws Main.Failure, SQLException {
        Path p = resolve(trace);
        props.setProperty("duckdb.read_only", "true");
        try {
            return DriverManager.getConnection("jdbc:duckdb:" + p.toAbsolutePath(), props);
        } catch (SQLException e) {
            String why = Main.oneLine(e.getMessage());
            // DuckDB lets one process at a time open a file that another one writes.
            if (why.contains("Could not set lock")) {
                throw new Main.Failure("the trace " + p + " is still being written by its collector;"
                        + " ask it once the collector has ended");
            }
            throw new Main.Failure("cannot open the trace " + p + ": " + why);
        }
    }
}
