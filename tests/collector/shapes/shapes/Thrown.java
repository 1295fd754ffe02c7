package shapes;

/**
 * Exceptions of each kind the probes record: a throw, one caught where it is thrown, one passing
 * through two traced frames, a null dereference by the VM, one thrown by a JDK method and caught
 * by the traced caller, and a program's own exception thrown by untraced code (ThrownElsewhere)
 * into a traced handler and through a traced frame, and one thrown through Method.invoke and
 * unwrapped again. The lines marked below are what the trace
 * must name.
 */
public final class Thrown {
    private Thrown() {}

    static int thrower(int n) {
        if (n > 0) throw new IllegalStateException("thrown " + n); // line: thrower
        return n;
    }

    static int catchesOwn() {
        try {
            throw new IllegalArgumentException("own"); // line: catchesOwn
        } catch (IllegalArgumentException e) {
            return 1;
        }
    }

    static void inner() {
        throw new UnsupportedOperationException("deep"); // line: inner
    }

    static void middle() {
        inner();
    }

    static int outer() {
        try {
            middle();
        } catch (UnsupportedOperationException e) {
            return 2;
        }
        return 0;
    }

    static int length(String s) {
        return s.length(); // line: length
    }

    static int parse(String s) {
        try {
            return Integer.parseInt(s);
        } catch (NumberFormatException e) {
            return -1;
        }
    }

    static int catchesForeign() {
        try {
            ThrownElsewhere.fail();
        } catch (ThrownElsewhere.Failure e) { // line: catchesForeign
            return 4;
        }
        return 0;
    }

    static void passesForeign() {
        ThrownElsewhere.fail();
    }

    static void reflected() {
        throw new java.util.NoSuchElementException("reflected"); // line: reflected
    }

    // Called through Method.invoke and unwrapped, as test frameworks do: the JDK wraps the
    // exception in an InvocationTargetException (a new one, which the handler here catches), and
    // the one it wrapped is thrown again: that one is no new exception.
    static int reflective() {
        try {
            try {
                Thrown.class.getDeclaredMethod("reflected").invoke(null);
            } catch (java.lang.reflect.InvocationTargetException e) {
                throw (RuntimeException) e.getCause();
            }
        } catch (java.util.NoSuchElementException e) {
            return 1;
        } catch (ReflectiveOperationException e) {
            return -100;
        }
        return 0;
    }

    public static void main(String[] args) {
        int caught = 0;
        try {
            thrower(1);
        } catch (IllegalStateException e) {
            caught++;
        }
        int sum = catchesOwn() + outer() + parse("x") + catchesForeign();
        try {
            length(null);
        } catch (NullPointerException e) {
            caught++;
        }
        try {
            passesForeign();
        } catch (ThrownElsewhere.Failure e) {
            caught++;
        }
        caught += reflective();
        System.out.println("caught " + caught + " sum " + sum);
    }
}
