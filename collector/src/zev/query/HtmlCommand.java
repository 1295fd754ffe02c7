package zev.query;

import java.nio.file.Path;
import java.sql.Connection;
import java.util.List;
import java.util.Set;
import zev.collector.Summary;

/**
 * zev html TRACE [--out FILE] [--host N] [--top N]: the static page of the trace, beside it by
 * default (NAME.html). A trace of several hosts gets a page each, NAME-hN.html.
 */
public final class HtmlCommand implements Main.Command {
    @Override
    public int run(String[] args) throws Exception {
        ReportArgs a = ReportArgs.parse("html", args, Set.of("--out", "--host", "--top"), Set.of());
        int top = a.number("--top", 1, 100000, 15);
        Path db = TraceDb.resolve(a.trace);
        try (Connection c = a.open()) {
            List<Integer> hosts = a.hosts(c);
            String base = a.value("--out") != null ? a.value("--out") : stem(db.toString()) + ".html";
            for (int host : hosts) {
                Path out = Path.of(hosts.size() == 1 ? base : stem(base) + "-h" + host + ".html");
                try {
                    Summary.Host h = Summary.load(c, host);
                    h.writeHtml(out, h.text(top, null));
                } catch (java.io.IOException e) {
                    throw new Main.Failure("html: cannot write " + out + ": " + Main.oneLine(String.valueOf(e.getMessage())));
                }
                System.out.println(out.toAbsolutePath());
            }
        }
        return 0;
    }

    private static String stem(String file) {
        int dot = file.lastIndexOf('.');
        int slash = file.lastIndexOf('/');
        return dot > slash + 1 ? file.substring(0, dot) : file;
    }
}
