package zev.query;

import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.URI;
import java.net.URLDecoder;
import java.nio.charset.StandardCharsets;
import java.sql.SQLException;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The page's HTTP side: the page's three files from the jar, and the JSON API of PageApi. Every
 * answer is bounded; a bad parameter is a 400 and an unknown host, thread or call a 404, each
 * with a one-line JSON error.
 */
final class PageServer {
    static final int WORKERS = 4;
    private static final Map<String, String> FILES = Map.of(
            "/", "index.html", "/index.html", "index.html", "/page.js", "page.js", "/page.css", "page.css");

    private final HttpServer http;
    private final ExecutorService workers;
    private final TraceView trace;
    private final boolean loopbackOnly;
    private final AnswerCache cache = new AnswerCache();

    /** An answer other than 200, with its one-line message. */
    static final class ApiError extends Exception {
        private static final long serialVersionUID = 1L;
        final int status;

        ApiError(int status, String message) {
            super(message);
            this.status = status;
        }
    }

    private PageServer(HttpServer http, ExecutorService workers, TraceView trace, boolean loopbackOnly) {
        this.http = http;
        this.workers = workers;
        this.trace = trace;
        this.loopbackOnly = loopbackOnly;
    }

    static PageServer start(TraceView trace, InetAddress address, int port) throws Main.Failure, IOException {
        HttpServer http;
        try {
            http = HttpServer.create(new InetSocketAddress(address, port), 64);
        } catch (IOException e) {
            throw new Main.Failure("cannot listen on " + shown(address) + " port " + port + ": " + e.getMessage());
        }
        AtomicInteger n = new AtomicInteger();
        ExecutorService workers = Executors.newFixedThreadPool(WORKERS, r -> {
            Thread t = new Thread(r, "zev-serve-" + n.incrementAndGet());
            t.setDaemon(true);
            return t;
        });
        PageServer s = new PageServer(http, workers, trace, address.isLoopbackAddress());
        http.setExecutor(workers);
        http.createContext("/", s::handle);
        http.start();
        return s;
    }

    /**
     * A URL to open the page at. Bound to every address (0.0.0.0, ::), that is the loopback's,
     * which this machine's browser always reaches; listening() tells the others.
     */
    String url() {
        InetSocketAddress a = http.getAddress();
        return url(a.getAddress().isAnyLocalAddress() ? InetAddress.getLoopbackAddress() : a.getAddress(), a.getPort());
    }

    /**
     * Where a server bound to every address listens, with the URLs of this machine's addresses
     * (up, neither loopback nor link-local; at most 8) for other machines; null when bound to one.
     */
    String listening() {
        InetSocketAddress a = http.getAddress();
        if (!a.getAddress().isAnyLocalAddress()) return null;
        boolean both = a.getAddress() instanceof java.net.Inet6Address;
        StringBuilder sb = new StringBuilder("listening on every " + (both ? "address of this machine (IPv4 and IPv6)"
                : "IPv4 address of this machine"));
        List<String> others = new ArrayList<>();
        try {
            for (java.net.NetworkInterface ni : java.util.Collections.list(java.net.NetworkInterface.getNetworkInterfaces())) {
                if (!ni.isUp() || ni.isLoopback()) continue;
                for (InetAddress ia : java.util.Collections.list(ni.getInetAddresses())) {
                    if (ia.isLoopbackAddress() || ia.isLinkLocalAddress() || (!both && ia instanceof java.net.Inet6Address)) continue;
                    if (others.size() < 8) others.add(url(ia, a.getPort()));
                }
            }
        } catch (java.net.SocketException e) {
            // No list of interfaces: the line says where it listens without them.
        }
        if (!others.isEmpty()) sb.append("; from elsewhere: ").append(String.join(" ", others));
        return sb.toString();
    }

    /** http://ADDRESS:PORT/, an IPv6 address in brackets and in its short form (::1). */
    static String url(InetAddress address, int port) {
        String host = address.getHostAddress();
        if (address instanceof java.net.Inet6Address) {
            int scope = host.indexOf('%');
            // Only a link-local address needs its interface; the list of interfaces names it on every one.
            String zone = scope < 0 || !address.isLinkLocalAddress() ? "" : "%25" + host.substring(scope + 1);
            host = "[" + shortIpv6(scope < 0 ? host : host.substring(0, scope)) + zone + "]";
        }
        return "http://" + host + ":" + port + "/";
    }

    /** An address as the lines of zev show it: IPv6 in its short form (::1), without brackets. */
    static String shown(InetAddress address) {
        String host = address.getHostAddress();
        if (!(address instanceof java.net.Inet6Address)) return host;
        int scope = host.indexOf('%');
        return scope < 0 ? shortIpv6(host) : shortIpv6(host.substring(0, scope)) + host.substring(scope);
    }

    /** The eight groups of an IPv6 address with the longest run of two or more zero groups as ::. */
    static String shortIpv6(String full) {
        String[] groups = full.split(":");
        if (groups.length != 8) return full;
        for (int i = 0; i < 8; i++) groups[i] = groups[i].replaceFirst("^0+(?=.)", "");
        int bestAt = -1;
        int bestLength = 1;
        for (int i = 0; i < 8; i++) {
            int j = i;
            while (j < 8 && groups[j].equals("0")) j++;
            if (j - i > bestLength) {
                bestAt = i;
                bestLength = j - i;
            }
            if (j > i) i = j - 1;
        }
        if (bestAt < 0) return String.join(":", groups);
        String head = String.join(":", java.util.Arrays.copyOfRange(groups, 0, bestAt));
        String tail = String.join(":", java.util.Arrays.copyOfRange(groups, bestAt + bestLength, 8));
        return head + "::" + tail;
    }

    int port() {
        return http.getAddress().getPort();
    }

    void stop() {
        http.stop(0);
        workers.shutdownNow();
        try {
            workers.awaitTermination(5, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        trace.close();
    }

    private void handle(HttpExchange x) throws IOException {
        try (x) {
            String path = x.getRequestURI().getRawPath();
            try {
                if (loopbackOnly && !loopbackHost(x.getRequestHeaders().getFirst("Host"))) {
                    // A page elsewhere that points a name of its own at 127.0.0.1 gets nothing.
                    throw new ApiError(403, "this server answers only requests addressed to this machine's loopback");
                }
                if (!x.getRequestMethod().equals("GET") && !x.getRequestMethod().equals("HEAD")) {
                    throw new ApiError(405, "only GET is served");
                }
                if (path.startsWith("/api/")) {
                    send(x, 200, "application/json", answer(path.substring(5), params(x.getRequestURI())));
                } else if (FILES.containsKey(path)) {
                    sendFile(x, FILES.get(path));
                } else {
                    throw new ApiError(404, "no such page: " + path);
                }
            } catch (ApiError e) {
                send(x, e.status, "application/json", error(e.getMessage()));
            } catch (SQLException e) {
                send(x, 500, "application/json", error("the trace database failed: " + Main.oneLine(e.getMessage())));
            } catch (RuntimeException | OutOfMemoryError e) {
                send(x, 500, "application/json", error(Main.oneLine(String.valueOf(e))));
            }
        }
    }

    /** The API's answer, from the cache when it was given before. */
    String answer(String endpoint, Map<String, String> params) throws ApiError, SQLException {
        String key = AnswerCache.key(endpoint, params);
        String a = cache.get(key);
        if (a == null) {
            a = PageApi.answer(trace, endpoint, new Params(params));
            cache.put(key, a);
        }
        return a;
    }

    /**
     * Asks, in the background, what the page asks first when it opens: every host's threads and
     * flame graph, and the first host's whole run on a canvas of 1024 or 2048 pixels; the page
     * then opens at once however large the trace.
     */
    void warmUp() {
        Thread t = new Thread(() -> {
            try {
                List<Integer> hosts = new ArrayList<>(trace.hosts().keySet());
                for (int host : hosts) {
                    answer("threads", Map.of("host", String.valueOf(host), "limit", String.valueOf(PageApi.PAGE_LANES)));
                    answer("flame", Map.of("host", String.valueOf(host)));
                }
                if (hosts.isEmpty()) return;
                int host = hosts.get(0);
                TraceView.HostInfo info = trace.info(host);
                List<TraceView.ThreadInfo> lanes = PageApi.busiest(info, PageApi.PAGE_LANES);
                if (lanes.isEmpty()) return;
                StringBuilder threads = new StringBuilder();
                for (TraceView.ThreadInfo l : lanes) threads.append(threads.length() == 0 ? "" : ",").append(l.thread);
                for (int width : new int[] {2048, 1024}) {
                    answer("timeline", Map.of("host", String.valueOf(host), "threads", threads.toString(), "from", "0",
                            "to", String.valueOf(Math.max(1, info.end - info.origin)), "width", String.valueOf(width)));
                }
            } catch (ApiError | SQLException | RuntimeException e) {
                // The page asks again and gets the error itself; say it here too, once.
                System.err.println("zev serve: reading ahead failed: " + Main.oneLine(String.valueOf(e.getMessage())));
            }
        }, "zev-serve-warm-up");
        t.setDaemon(true);
        t.start();
    }

    static String error(String message) {
        return new Json().object().field("error", Main.oneLine(message)).end().toString();
    }

    static boolean loopbackHost(String header) {
        if (header == null) return false;
        String h = header.toLowerCase(Locale.ROOT);
        if (h.startsWith("[")) {
            int close = h.indexOf(']');
            return close > 0 && h.substring(0, close + 1).equals("[::1]");
        }
        int colon = h.indexOf(':');
        if (colon >= 0) h = h.substring(0, colon);
        return h.equals("localhost") || h.matches("127\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}");
    }

    private static Map<String, String> params(URI uri) throws ApiError {
        Map<String, String> out = new HashMap<>();
        String q = uri.getRawQuery();
        if (q == null || q.isEmpty()) return out;
        if (q.length() > 4096) throw new ApiError(400, "the query string is longer than 4096 characters");
        for (String pair : q.split("&")) {
            if (pair.isEmpty()) continue;
            int eq = pair.indexOf('=');
            try {
                String k = URLDecoder.decode(eq < 0 ? pair : pair.substring(0, eq), StandardCharsets.UTF_8);
                String v = eq < 0 ? "" : URLDecoder.decode(pair.substring(eq + 1), StandardCharsets.UTF_8);
                if (out.put(k, v) != null) throw new ApiError(400, "parameter '" + k + "' given twice");
            } catch (IllegalArgumentException e) {
                throw new ApiError(400, "a badly encoded query string");
            }
        }
        return out;
    }

    private void sendFile(HttpExchange x, String name) throws IOException, ApiError {
        try (InputStream in = PageServer.class.getResourceAsStream("page/" + name)) {
            if (in == null) throw new ApiError(500, "the page's file " + name + " is missing from the jar");
            String type = name.endsWith(".html") ? "text/html; charset=utf-8"
                    : name.endsWith(".js") ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8";
            send(x, 200, type, new String(in.readAllBytes(), StandardCharsets.UTF_8));
        }
    }

    private static void send(HttpExchange x, int status, String type, String body) throws IOException {
        byte[] bytes = body.getBytes(StandardCharsets.UTF_8);
        x.getResponseHeaders().set("Content-Type", type.contains("charset") ? type : type + "; charset=utf-8");
        x.getResponseHeaders().set("Cache-Control", "no-store");
        x.getResponseHeaders().set("X-Content-Type-Options", "nosniff");
        boolean head = x.getRequestMethod().equals("HEAD");
        x.sendResponseHeaders(status, head ? -1 : bytes.length);
        if (!head) {
            try (OutputStream out = x.getResponseBody()) {
                out.write(bytes);
            }
        }
    }
}
