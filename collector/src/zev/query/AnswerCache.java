package zev.query;

import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.TreeMap;

/**
 * Answers already given, the least recently used dropped first past a bound on their total size.
 * A served trace is read-only, so an answer never goes stale.
 */
final class AnswerCache {
    static final long MAX_CHARS = 32L << 20;
    private final LinkedHashMap<String, String> answers = new LinkedHashMap<>(64, 0.75f, true);
    private long chars;

    static String key(String endpoint, Map<String, String> params) {
        return endpoint + "?" + new TreeMap<>(params);
    }

    synchronized String get(String key) {
        return answers.get(key);
    }

    synchronized void put(String key, String answer) {
        if (answer.length() > MAX_CHARS / 4) return;
        String old = answers.put(key, answer);
        chars += answer.length() - (old == null ? 0 : old.length());
        for (Iterator<Map.Entry<String, String>> it = answers.entrySet().iterator(); chars > MAX_CHARS && it.hasNext(); ) {
            chars -= it.next().getValue().length();
            it.remove();
        }
    }
}
