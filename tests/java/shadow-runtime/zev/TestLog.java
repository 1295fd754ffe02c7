package java.zev;

import java.util.ArrayList;

/** What the agent asked of the test classes, in call order. */
public final class TestLog {
    private static final ArrayList<String> lines = new ArrayList<String>();

    private TestLog() {}

    public static synchronized void add(String line) {
        lines.add(line);
        if ("true".equals(System.getProperty("zev.test.echo"))) {
            System.out.println("[java] " + line);
            System.out.flush();
        }
    }

    /** Every line recorded so far, oldest first; the log is empty afterwards. */
    public static synchronized String[] take() {
        String[] taken = lines.toArray(new String[lines.size()]);
        lines.clear();
        return taken;
    }
}
