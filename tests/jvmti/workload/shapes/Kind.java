package shapes;

import java.util.EnumMap;
import java.util.Map;

public enum Kind {
    ROUND("r"), ANGULAR("a") {
        @Override
        String describe() {
            return "corners";
        }
    };

    private final String code;

    Kind(String code) {
        this.code = code;
    }

    String describe() {
        return "curves " + code;
    }

    static Map<Kind, Integer> histogram(Iterable<? extends Shape> shapes) {
        Map<Kind, Integer> counts = new EnumMap<>(Kind.class);
        for (Shape s : shapes) {
            Kind k = s instanceof Circle ? ROUND : ANGULAR;
            counts.merge(k, 1, Integer::sum);
        }
        return counts;
    }
}
