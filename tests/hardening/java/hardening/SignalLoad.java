package hardening;

import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.concurrent.atomic.AtomicLong;
import sun.misc.Signal;

/**
 * A program with a SIGWINCH handler that defines args[1] generated classes while the test
 * signals its threads; args[0] receives the pid once the handler is in place. Prints
 * "signal-load replaced=R of N".
 */
public final class SignalLoad {
    private SignalLoad() {}

    public static void main(String[] args) throws Exception {
        final AtomicLong handled = new AtomicLong();
        Signal.handle(new Signal("WINCH"), signal -> handled.incrementAndGet());
        final int count = Integer.parseInt(args[1]);
        Files.write(Paths.get(args[0]), Long.toString(ProcessHandle.current().pid()).getBytes());
        int replaced = 0;
        for (int c = 0; c < count; c++) {
            Class<?> k = new Generated.Loader().define(Generated.simpleName("90", c));
            if (Generated.value(k).equals("REPLACED")) replaced++;
        }
        System.out.println("signal-load replaced=" + replaced + " of " + count
                + (handled.get() > 0 ? " with signals" : " without signals"));
    }
}
