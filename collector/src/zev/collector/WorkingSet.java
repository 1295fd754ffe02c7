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

    // Never instrumented, whatever the working set says.
    private static final String[] JDK = {"java", "javax", "jdk", "sun", "com/sun", "org/w3c", "org/xml",
        "org/ietf", "org/jcp"};

    /**
     * One line for each include step of a valid expression that no loaded class matches: with the
     * loaded packages whose names come closest, or the reason it can match nothing we trace.
     */
    static java.util.List<String> unmatched(String text, java.util.Collection<String> loaded) {
        java.util.List<String> lines = new java.util.ArrayList<>();
        if (loaded.isEmpty()) return lines;
        String t = text.replace('.', '/');
        int close = t.indexOf(']');
        for (String step : t.substring(1, close < 0 ? t.length() : close).split(" ")) {
            if (!step.startsWith("+")) continue;
            String name = step.substring(1).replace("*", "");
            int stars = step.length() - 1 - name.length();
            if (name.endsWith("/")) name = name.substring(0, name.length() - 1);
            boolean jdk = false;
            for (String p : JDK) jdk |= name.equals(p) || name.startsWith(p + "/");
            if (jdk) {
                lines.add("working-set step " + step + " names JDK classes only, which are never instrumented");
                continue;
            }
            boolean any = false;
            boolean aPackage = false;  // a step without stars names a class; this one names a package
            java.util.Set<String> packages = new java.util.TreeSet<>();
            for (String c : loaded) {
                String pkg = c.lastIndexOf('/') < 0 ? "" : c.substring(0, c.lastIndexOf('/'));
                aPackage |= stars == 0 && (pkg.equals(name) || pkg.startsWith(name + "/"));
                if (stars == 0 ? c.equals(name) : stars == 1 ? pkg.equals(name)
                        : name.isEmpty() || pkg.equals(name) || pkg.startsWith(name + "/")) {
                    any = true;
                    break;
                }
                boolean core = false;
                for (String p : JDK) core |= pkg.equals(p) || pkg.startsWith(p + "/");
                if (!core && !pkg.isEmpty() && !pkg.startsWith("zev/")) packages.add(pkg);
            }
            if (any) continue;
            if (aPackage) {
                lines.add("working-set step " + step + " names a class, and no class of that name loaded; for the package"
                        + " write " + name + "/** (with its sub-packages) or " + name + "/*");
                continue;
            }
            String target = (stars == 0 && name.contains("/") ? name.substring(0, name.lastIndexOf('/')) : name)
                    .toLowerCase(java.util.Locale.ROOT);
            java.util.List<String> closest = new java.util.ArrayList<>(packages);
            closest.sort(java.util.Comparator.comparingInt((String p) -> distance(p.toLowerCase(java.util.Locale.ROOT),
                    target)).thenComparing(p -> p));
            String line = "working-set step " + step + " matched no class that loaded";
            if (!closest.isEmpty()) {
                line += "; the closest packages that did: "
                        + String.join(", ", closest.subList(0, Math.min(3, closest.size())));
            }
            lines.add(line);
        }
        return lines;
    }

    /** Edit distance; names are short, so the table is too. */
    private static int distance(String a, String b) {
        int[] previous = new int[b.length() + 1];
        int[] current = new int[b.length() + 1];
        for (int j = 0; j <= b.length(); j++) previous[j] = j;
        for (int i = 1; i <= a.length(); i++) {
            current[0] = i;
            for (int j = 1; j <= b.length(); j++) {
                int same = a.charAt(i - 1) == b.charAt(j - 1) ? 0 : 1;
                current[j] = Math.min(Math.min(current[j - 1] + 1, previous[j] + 1), previous[j - 1] + same);
            }
            int[] swap = previous;
            previous = current;
            current = swap;
        }
        return previous[b.length()];
    }

    private static boolean isNameChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
                || c == '$' || c == '/';
    }
}
