package zev.collector;

/**
 * The agent's working-set syntax, checked here before it is sent: the agent ends its process on an
 * expression it cannot parse, so a bad one is refused at the collector's start instead.
 * [+pkg/** -pkg/sub/* +a/b/Cls]: '.' or '/' between components, steps separated by single spaces.
 */
final class WorkingSet {
    private WorkingSet() {}

    /** null when the agent accepts the text, else the agent's own complaint. */
    static String check(String text) {
        String t = text.replace('.', '/');
        if (t.isEmpty() || t.charAt(0) != '[') return "Cannot parse: should start by '['";
        int pos = 1;
        while (pos < t.length()) {
            char c = t.charAt(pos++);
            if (c == ' ') continue;
            if (c == ']') return null;
            if (c != '+' && c != '-') return "Cannot parse: invalid token";
            int stars = 0;
            boolean starMode = false;
            while (pos < t.length()) {
                char p = t.charAt(pos++);
                if (p == ' ' || p == ']') break;
                if (p == '*') {
                    starMode = true;
                    stars++;
                } else if (starMode || !isNameChar(p)) {
                    return "Cannot parse";
                }
            }
            if (stars > 2) return "Cannot parse: too many stars";
        }
        return null;
    }

    private static boolean isNameChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
                || c == '$' || c == '/';
    }
}
