package zev.query;

/** What the tools read out of a method descriptor. */
public final class Descriptors {
    private Descriptors() {}

    /** The number of parameters of (ILjava/lang/String;[J)V: 3; 0 for null or a malformed one. */
    public static int argumentCount(String descriptor) {
        if (descriptor == null || !descriptor.startsWith("(")) return 0;
        int n = 0;
        int i = 1;
        while (i < descriptor.length() && descriptor.charAt(i) != ')') {
            char c = descriptor.charAt(i);
            while (c == '[' && i + 1 < descriptor.length()) c = descriptor.charAt(++i);
            if (c == 'L') {
                int semi = descriptor.indexOf(';', i);
                if (semi < 0) return n;
                i = semi;
            }
            i++;
            n++;
        }
        return n;
    }
}
