package suite;

import java.util.concurrent.Callable;
import java.util.concurrent.FutureTask;
import java.zev.TestLog;

/**
 * The suite's traced code: the collector hands back its instrumented form. Exceptions thrown in
 * it, caught by it, and passing through it on their way to a catch in the JDK.
 */
public final class Traced implements Callable<Object> {
    private Traced() {}

    static FutureTask<Object> run() {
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
    }

    static void thrower() {
        throw new IllegalStateException("thrown in traced code");
    }

    public Object call() {
        return Integer.parseInt("through");
    }
}
