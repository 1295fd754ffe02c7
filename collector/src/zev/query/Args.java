package zev.query;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;

/** A command's arguments: positionals in order, options with a value, and flags. */
public final class Args {
    public final List<String> positional = new ArrayList<>();
    private final Map<String, String> values = new HashMap<>();
    private final Map<String, Boolean> flags = new HashMap<>();

    /** Options named in withValue take the next argument; those in flagNames take none. */
    public static Args parse(String command, String[] args, Set<String> withValue, Set<String> flagNames)
            throws Main.Failure {
        Args a = new Args();
        for (int i = 0; i < args.length; i++) {
            String s = args[i];
            if (s.startsWith("--") && s.length() > 2) {
                String name = s.substring(2);
                String inline = null;
                int eq = name.indexOf('=');
                if (eq > 0) {
                    inline = name.substring(eq + 1);
                    name = name.substring(0, eq);
                }
                if (withValue.contains(name)) {
                    if (inline == null) {
                        if (i + 1 >= args.length) throw usage(command, "--" + name + " needs a value");
                        inline = args[++i];
                    }
                    if (a.values.put(name, inline) != null) throw usage(command, "--" + name + " given twice");
                } else if (flagNames.contains(name) && inline == null) {
                    a.flags.put(name, true);
                } else {
                    throw usage(command, "unknown option '" + s + "'");
                }
            } else {
                a.positional.add(s);
            }
        }
        return a;
    }

    static Main.Failure usage(String command, String message) {
        return new Main.Failure(command + ": " + message, 2);
    }

    public String value(String name) {
        return values.get(name);
    }

    public boolean flag(String name) {
        return flags.getOrDefault(name, false);
    }

    /** A whole number option within [min, max], or the default when absent. */
    public long number(String command, String name, long dflt, long min, long max) throws Main.Failure {
        String v = values.get(name);
        if (v == null) return dflt;
        long n;
        try {
            n = Long.parseLong(v);
        } catch (NumberFormatException e) {
            throw usage(command, "--" + name + " takes a number, not '" + Values.clip(v, 40) + "'");
        }
        if (n < min || n > max) throw usage(command, "--" + name + " takes a number from " + min + " to " + max);
        return n;
    }

    /** Exactly the positionals named, e.g. "TRACE METHOD". */
    public void expect(String command, String... names) throws Main.Failure {
        if (positional.size() != names.length) {
            throw usage(command, "usage: zev " + command + " " + String.join(" ", names) + " [options]"
                    + (positional.size() > names.length ? " (unexpected '" + Values.clip(positional.get(names.length), 40) + "')" : ""));
        }
    }
}
