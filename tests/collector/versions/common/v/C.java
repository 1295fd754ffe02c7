package v;

import java.util.Map;
import java.util.TreeMap;

/**
 * The program's own count of its calls, by the label the collector's summary gives a method.
 * Each counted method counts itself on entry; generated methods are counted where they are called.
 */
public final class C {
    private static final Map<String, Integer> CALLS = new TreeMap<>();

    private C() {}

    static synchronized void hit(String label) {
        Integer n = CALLS.get(label);
        CALLS.put(label, n == null ? 1 : n + 1);
    }

    static synchronized void print() {
        for (Map.Entry<String, Integer> e : CALLS.entrySet()) {
            System.out.println("calls " + e.getValue() + " " + e.getKey());
        }
    }
}
