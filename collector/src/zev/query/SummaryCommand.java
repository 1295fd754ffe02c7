package zev.query;

import java.sql.Connection;
import java.util.Set;
import zev.collector.Summary;

/** zev summary TRACE [--host N] [--top N]: the summary of each host (every host by default). */
public final class SummaryCommand implements Main.Command {
    @Override
    public int run(String[] args) throws Exception {
        ReportArgs a = ReportArgs.parse("summary", args, Set.of("--host", "--top"), Set.of());
        int top = a.number("--top", 1, 100000, 15);
        try (Connection c = a.open()) {
            StringBuilder out = new StringBuilder();
            for (int host : a.hosts(c)) out.append(Summary.text(c, host, top, null));
            System.out.print(out);
            System.out.flush();
        }
        return 0;
    }
}
