package suite;

import java.util.concurrent.Callable;
import java.util.concurrent.FutureTask;
import java.zev.TestLog;

/**
 * What the scripted collector hands back for suite.Traced: the same code, each method ending in
 * a catch-all handler that rethrows, as the probes' handler does.
 */
public final class Traced implements Callable<Object> {
    private Traced() {}

    static FutureTask<Object> run() {
        try {
            TestLog.add("traced getInteger " + Integer.getInteger("suite.notANumber", 7));
            try {
                thrower();
            } catch (IllegalStateException e) {
                TestLog.add("traced caught " + e.getMessage());
            }
            try {
                Integer.parseInt("callee");
            } catch (NumberFormatException e) {
                TestLog.add("traced caught the callee's");
            }
            FutureTask<Object> task = new FutureTask<Object>(new Traced());
            task.run();
            return task;
        } catch (Throwable t) {
            throw t;
        }
    }

    static void thrower() {
        try {
            throw new IllegalStateException("thrown in traced code");
        } catch (Throwable t) {
            throw t;
        }
    }

    public Object call() {
        try {
            return Integer.parseInt("through");
        } catch (Throwable t) {
            throw t;
        }
    }
}
