package zev.collector;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Writes the trace database's tables, as the collector creates them, to a SQL file: the build
 * runs it so that the tests and benchmarks that make traces by SQL take the schema from here.
 * Usage: TraceSchema OUT.sql
 */
public final class TraceSchema {
    private TraceSchema() {}

    public static void main(String[] args) throws IOException {
        if (args.length != 1) {
            System.err.println("usage: TraceSchema OUT.sql");
            System.exit(2);
        }
        StringBuilder sql = new StringBuilder("-- The trace database's tables, as the collector creates them.\n");
        for (String statement : TraceStore.SCHEMA) sql.append(statement).append(";\n");
        Files.writeString(Path.of(args[0]), sql);
    }
}
