import java.lang.reflect.Field;
import java.lang.reflect.Method;

/**
 * The runtime's own threads (zev-runtime.jar on the boot class path, no agent): made in the top
 * thread group and without the creating thread's inheritable thread locals, whose childValue is
 * the program's code. Capture starts on whichever thread loads the program's first class.
 */
public final class RuntimeThreadsTest {
    private RuntimeThreadsTest() {}

    static void check(boolean condition, String what) {
        if (!condition) throw new AssertionError(what);
    }

    // The program's inheritable value: counts the copies made for new threads.
    static final class Counted extends InheritableThreadLocal<String> {
        int copies;

        @Override
        protected String childValue(String parent) {
            copies++;
            return parent;
        }
    }

    public static void main(String[] args) throws Exception {
        final Counted local = new Counted();
        final Throwable[] failed = new Throwable[1];
        ThreadGroup inner = new ThreadGroup("program's group");
        Thread creator = new Thread(inner, new Runnable() {
            @Override
            public void run() {
                try {
                    local.set("the program's");
                    made(local);
                } catch (Throwable t) {
                    failed[0] = t;
                }
            }
        }, "creator");
        creator.start();
        creator.join();
        if (failed[0] instanceof Exception) throw (Exception) failed[0];
        if (failed[0] != null) throw (Error) failed[0];
        System.out.println("ok: runtime threads");
    }

    static void made(Counted local) throws Exception {
        Method newThread = Class.forName("java.zev.Sender").getDeclaredMethod("newThread",
                Runnable.class, String.class);
        newThread.setAccessible(true);
        final String[] seen = {"(not run)"};
        Thread sender = (Thread) newThread.invoke(null, new Runnable() {
            @Override
            public void run() {
                seen[0] = String.valueOf(local.get());
            }
        }, "zev-test");
        // The exit flush, made when Capture initialises (here, on this thread).
        Class<?> capture = Class.forName("java.zev.Capture", true, null);
        Field f = capture.getDeclaredField("exitFlush");
        f.setAccessible(true);
        Thread exitFlush = (Thread) f.get(null);

        check(local.copies == 0, "childValue ran " + local.copies + " time(s) for the runtime");
        for (Thread t : new Thread[] {sender, exitFlush}) {
            ThreadGroup g = t.getThreadGroup();
            check(g != null && g.getParent() == null, t.getName() + " is in " + g);
        }
        sender.start();
        sender.join();
        check(seen[0].equals("null"), "the runtime's thread saw " + seen[0]);
    }
}
