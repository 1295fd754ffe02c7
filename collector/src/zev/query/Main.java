package zev.query;

import java.io.BufferedOutputStream;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * Entry point of the trace tools: zev COMMAND TRACE ... Each command is a class of this package
 * named after it (calls: CallsCommand), so that commands are added without touching this file.
 */
public final class Main {
    private Main() {}

    /** One command of the tools; a problem with its input is a Failure with a one-line message. */
    public interface Command {
        /** Runs with the arguments after the command's name; returns the exit status. */
        int run(String[] args) throws Exception;
    }

    /** A user-facing error: printed as "zev: MESSAGE", exit status 2 when it is a usage error. */
    public static final class Failure extends Exception {
        private static final long serialVersionUID = 1L;
        final int status;

        public Failure(String message) {
            this(message, 1);
        }

        public Failure(String message, int status) {
            super(message);
            this.status = status;
        }
    }

    public static void main(String[] args) {
        // JSON is UTF-8 whatever the locale: under a C locale the default charset would print every
        // character past ASCII in a string's text as '?'.
        if (Arrays.asList(args).contains("--json")) {
            System.setOut(new PrintStream(new BufferedOutputStream(new FileOutputStream(FileDescriptor.out), 1 << 16),
                    false, StandardCharsets.UTF_8));
        }
        int status = run(args);
        System.out.flush();
        System.exit(status);
    }

    static int run(String[] args) {
        if (args.length == 0) {
            System.err.println("zev: no command");
            return 2;
        }
        String name = args[0];
        Command command = command(name);
        if (command == null) {
            System.err.println("zev: unknown command '" + name + "'");
            return 2;
        }
        try {
            return command.run(Arrays.copyOfRange(args, 1, args.length));
        } catch (Failure f) {
            System.err.println("zev: " + f.getMessage());
            return f.status;
        } catch (java.sql.SQLException e) {
            System.err.println("zev " + name + ": the trace database failed: " + oneLine(e.getMessage()));
            return 1;
        } catch (Exception | OutOfMemoryError | StackOverflowError e) {
            System.err.println("zev " + name + ": " + oneLine(String.valueOf(e)));
            return 1;
        }
    }

    static String oneLine(String s) {
        if (s == null) return "";
        int nl = s.indexOf('\n');
        return nl < 0 ? s : s.substring(0, nl);
    }

    private static Command command(String name) {
        if (!name.matches("[a-z]+")) return null;
        String cls = Main.class.getPackageName() + "." + Character.toUpperCase(name.charAt(0))
                + name.substring(1) + "Command";
        try {
            return (Command) Class.forName(cls).getDeclaredConstructor().newInstance();
        } catch (ReflectiveOperationException | ClassCastException e) {
            return null;
        }
    }
}
