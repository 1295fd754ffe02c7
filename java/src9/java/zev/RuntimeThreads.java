package java.zev;

/**
 * The runtime's own threads, made without the creating thread's inheritable thread locals: their
 * childValue is the program's code, and capture starts on whichever thread loads the program's
 * first class. Compiled for Java 9, whose constructor says so; on Java 8 this class does not load
 * and its callers fall back to a plain constructor. A constructor called straight, not by
 * reflection: a reflective call spins method-handle classes on newer VMs, and without class data
 * sharing (off under the early class hook) each of them is generated at run time.
 */
final class RuntimeThreads {
    private RuntimeThreads() {}

    static Thread create(ThreadGroup group, Runnable target, String name) {
        return new Thread(group, target, name, 0L, false);
    }
}
