import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Times the trace tools on one trace: java -cp zev-collector.jar Time.java TRACE COMMANDS ZEV
 * ROUNDS. COMMANDS holds one command a line ("calls TRACE Parser.digit --limit 100"; TRACE is
 * replaced, # starts a comment). Each command runs ROUNDS times inside this JVM, after one run
 * that warms the JVM and the page cache, and once as a whole process through the launcher ZEV.
 * Prints a Markdown table: the fastest and the median run in the JVM, and the whole process.
 */
public final class Time {
    public static void main(String[] args) throws Exception {
        String trace = args[0];
        List<String> lines = Files.readAllLines(Path.of(args[1]));
        String zev = args[2];
        int rounds = Integer.parseInt(args[3]);
        PrintStream out = System.out;
        PrintStream nowhere = new PrintStream(OutputStream.nullOutputStream());
        out.println("| command | fastest (ms) | median (ms) | whole process (ms) | status |");
        out.println("|---|---|---|---|---|");
        for (String line : lines) {
            line = line.trim();
            if (line.isEmpty() || line.startsWith("#")) continue;
            String[] argv = split(line.replace("TRACE", trace));
            String name = argv[0];
            Class<?> cls = Class.forName("zev.query." + Character.toUpperCase(name.charAt(0)) + name.substring(1) + "Command");
            Object command = cls.getDeclaredConstructor().newInstance();
            java.lang.reflect.Method run = cls.getMethod("run", String[].class);
            String[] rest = Arrays.copyOfRange(argv, 1, argv.length);
            long[] ms = new long[rounds];
            Object status = null;
            PrintStream err = System.err;
            for (int i = -1; i < rounds; i++) {
                System.setOut(nowhere);
                System.setErr(nowhere);
                long t0 = System.nanoTime();
                try {
                    status = run.invoke(command, (Object) rest);
                } catch (java.lang.reflect.InvocationTargetException e) {
                    status = e.getCause().toString();
                } finally {
                    System.setOut(out);
                    System.setErr(err);
                }
                if (i >= 0) ms[i] = (System.nanoTime() - t0) / 1_000_000;
            }
            long[] sorted = ms.clone();
            Arrays.sort(sorted);
            List<String> cmd = new ArrayList<>(List.of(zev));
            cmd.addAll(Arrays.asList(argv));
            long t0 = System.nanoTime();
            Process p = new ProcessBuilder(cmd).redirectOutput(ProcessBuilder.Redirect.DISCARD)
                    .redirectError(ProcessBuilder.Redirect.DISCARD).start();
            int exit = p.waitFor();
            long whole = (System.nanoTime() - t0) / 1_000_000;
            String shown = line.replace("TRACE ", "").replace("|", "\\|");
            out.printf("| `zev %s` | %d | %d | %d | %s |%n", shown, sorted[0], sorted[sorted.length / 2], whole,
                    exit == 0 && Integer.valueOf(0).equals(status) ? "ok" : "failed: " + status + ", exit " + exit);
        }
    }

    /** Words, with '...' or "..." keeping spaces together. */
    static String[] split(String line) {
        List<String> words = new ArrayList<>();
        StringBuilder w = new StringBuilder();
        char quote = 0;
        boolean any = false;
        for (char c : line.toCharArray()) {
            if (quote != 0) {
                if (c == quote) quote = 0;
                else w.append(c);
            } else if (c == '\'' || c == '"') {
                quote = c;
                any = true;
            } else if (c == ' ') {
                if (any || w.length() > 0) words.add(w.toString());
                w.setLength(0);
                any = false;
            } else {
                w.append(c);
            }
        }
        if (any || w.length() > 0) words.add(w.toString());
        return words.toArray(new String[0]);
    }
}
