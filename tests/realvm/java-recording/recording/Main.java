package recording;

import java.lang.reflect.Method;
import java.zev.ExceptionGeneratedReceiver;
import java.zev.Probe;
import java.zev.TracedMethods;

/**
 * Calls the runtime's recording probes directly, with values whose recording the test checks byte
 * for byte: each action one scene. Prints what the test compares beside the trace: the VM's
 * properties, and how often the runtime ran the program's own toString, hashCode, equals and
 * getMessage.
 */
public final class Main {
    private Main() {}

    // Calls of the program's toString, hashCode and equals (of Hostile, Color and Loud).
    static int programCalls;

    /** Everything it is asked for calls the probes again: the runtime must ask nothing. */
    static final class Hostile {
        @Override
        public String toString() {
            programCalls++;
            Probe.enterValues(9, this, null);
            return "hostile";
        }

        @Override
        public int hashCode() {
            programCalls++;
            Probe.enterValues(9, this, null);
            return 1;
        }

        @Override
        public boolean equals(Object other) {
            programCalls++;
            Probe.enterValues(9, this, null);
            return false;
        }
    }

    enum Color {
        RED,
        GREEN {
            @Override
            public String toString() {
                programCalls++;
                return "green!";
            }
        };

        @Override
        public String toString() {
            programCalls++;
            return "color";
        }
    }

    /** Its message is the one thing the runtime asks for; the probes it calls are not recorded. */
    static final class Loud extends RuntimeException {
        private static final long serialVersionUID = 1L;
        int asked;

        @Override
        public String getMessage() {
            asked++;
            Probe.enterValues(9, this, new Object[] {"inside"});
            Probe.exitValue(9, "inside");
            return "described";
        }

        @Override
        public String toString() {
            programCalls++;
            return "loud";
        }
    }

    public static void main(String[] args) throws Exception {
        for (String k : new String[] {"java.version", "java.vendor", "java.vm.name"}) {
            System.out.println(k + "=" + System.getProperty(k));
        }
        for (int id = 1; id <= 40; id++) {
            if (id != 11) TracedMethods.setTraced(id);
        }
        for (String action : args) {
            if (action.equals("values")) values();
            else if (action.equals("overflow")) overflow();
            else if (action.equals("oom")) oom();
            else if (action.equals("churn")) churn();
            else throw new IllegalArgumentException(action);
        }
        System.out.println("program calls " + programCalls);
    }

    static void values() throws Exception {
        final String hello = "hello";
        final Hostile h = new Hostile();
        Probe.enterValues(1, null, new Object[] {3, -4, hello});
        Probe.exitValue(1, Probe.VOID);
        Probe.enterValues(2, h, new Object[] {true, (byte) -1, '\u00e9', (short) -2, Long.MIN_VALUE,
            Float.intBitsToFloat(0x7fc00001), -0.0f, Double.longBitsToDouble(0x7ff8000000000001L), -0.0d,
            null});
        Probe.exitValue(2, hello);
        // Id 11 is not traced.
        Probe.enterValues(11, h, new Object[] {1});
        Probe.exitValue(11, 1);
        Probe.exitThrowValue(11, new Loud());

        // 300 chars: an accented letter, a pair, 252 letters, a pair cut by the 256th char.
        StringBuilder text = new StringBuilder("\u00e9\ud83d\ude00");
        for (int i = 0; i < 252; i++) text.append('a');
        text.append("\ud83d\ude01");
        while (text.length() < 300) text.append('z');
        Probe.enterValues(3, null, new Object[] {text.toString(), Color.RED, Color.GREEN, new int[5],
            new String[0], new Object[2][3]});
        Loud loud = new Loud();
        Probe.exitThrowValue(3, loud);
        ExceptionGeneratedReceiver.exceptionGenerated("run", "(I)V", "Lrecording/Main;", 7, loud);
        System.out.println("loud asked " + loud.asked);

        Probe.putField(h, 5, 100);
        Probe.putField(null, "static", 101);
        char[] chars = new char[4];
        Probe.putArray(chars, 2, 'x', 102);
        Probe.created(new Object(), 103);
        Probe.created(h, 104);
        Probe.enter(4);
        Probe.exit(4);
        Probe.exitThrow(4);
        // The program's own call: recorded as any other.
        h.toString();

        Thread other = new Thread(new Runnable() {
            @Override
            public void run() {
                Probe.enterValues(5, null, new Object[] {hello, h, "fresh"});
            }
        }, "other");
        other.start();
        other.join();
    }

    // Runs out of stack, then calls the probe from each frame on the way back up until one call
    // gets through: the probe meets the overflow at every depth inside it.
    static int framesLeft;

    static void down() {
        try {
            down();
        } catch (StackOverflowError e) {
            if (framesLeft-- > 0) throw e;
            Probe.enterValues(20, null, new Object[] {new Object()});
        }
    }

    static void overflow() {
        for (int slack = 0; slack < 400; slack++) {
            framesLeft = slack;
            down();
        }
        Probe.enterValues(21, null, new Object[] {"after overflow"});
        System.out.println("overflow done");
    }

    // A thread whose first event comes with the heap full: the runtime cannot make its buffer.
    static void oom() throws InterruptedException {
        final Object[] args = {"under a full heap"};
        Thread t = new Thread(new Runnable() {
            @Override
            public void run() {
                Object[] hog = fill();
                Probe.enterValues(30, null, args);
                // Held until after the call, whatever the compiler makes of it.
                if (hog.length == 0) System.out.println("empty");
                hog = null;
                Probe.enterValues(31, null, args);
            }
        }, "oom");
        t.start();
        t.join();
        System.out.println("oom done");
    }

    static Object[] fill() {
        Object[] chain = null;
        for (int size = 1 << 20; size > 0; size >>= 1) {
            try {
                while (true) chain = new Object[] {chain, new long[size]};
            } catch (OutOfMemoryError e) {
                // Smaller pieces next.
            }
        }
        try {
            while (true) chain = new Object[] {chain};
        } catch (OutOfMemoryError e) {
            // Full.
        }
        return chain;
    }

    // Many objects recorded once each and dropped: the runtime's own ids must let them go.
    static void churn() throws Exception {
        int made = 50000;
        for (int i = 0; i < made; i++) Probe.created(new Object(), 40);
        Method size = Class.forName("java.zev.OwnIds").getDeclaredMethod("size");
        size.setAccessible(true);
        int held = (Integer) size.invoke(null);
        for (int round = 0; round < 100 && held > 5000; round++) {
            System.gc();
            Thread.sleep(50);
            // Entries of collected objects go at the next lookup in their stripe.
            for (int i = 0; i < 1000; i++) Probe.created(new Object(), 41);
            made += 1000;
            held = (Integer) size.invoke(null);
        }
        System.out.println("own ids held " + held + " of " + made);
    }
}
