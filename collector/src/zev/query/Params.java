package zev.query;

import java.util.Map;

/** The query parameters of one API request, each checked against its bounds: a 400 otherwise. */
final class Params {
    private final Map<String, String> values;

    Params(Map<String, String> values) {
        this.values = values;
    }

    boolean has(String name) {
        return values.containsKey(name);
    }

    String text(String name, int maxLength) throws PageServer.ApiError {
        String v = values.get(name);
        if (v == null) throw missing(name);
        if (v.length() > maxLength) {
            throw new PageServer.ApiError(400, "parameter '" + name + "' is longer than " + maxLength + " characters");
        }
        return v;
    }

    long number(String name, long min, long max) throws PageServer.ApiError {
        String v = values.get(name);
        if (v == null) throw missing(name);
        long n;
        try {
            n = Long.parseLong(v);
        } catch (NumberFormatException e) {
            throw new PageServer.ApiError(400, "parameter '" + name + "' must be a whole number, not '" + shown(v) + "'");
        }
        if (n < min || n > max) {
            throw new PageServer.ApiError(400, "parameter '" + name + "' must be from " + min + " to " + max + ", not " + n);
        }
        return n;
    }

    long number(String name, long min, long max, long otherwise) throws PageServer.ApiError {
        return has(name) ? number(name, min, max) : otherwise;
    }

    int integer(String name, int min, int max) throws PageServer.ApiError {
        return (int) number(name, min, max);
    }

    int integer(String name, int min, int max, int otherwise) throws PageServer.ApiError {
        return (int) number(name, min, max, otherwise);
    }

    private static PageServer.ApiError missing(String name) {
        return new PageServer.ApiError(400, "parameter '" + name + "' is missing");
    }

    private static String shown(String v) {
        return v.length() > 40 ? v.substring(0, 40) + "..." : v;
    }
}
