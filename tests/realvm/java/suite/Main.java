package suite;

import java.io.InputStream;
import java.io.OutputStream;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.FutureTask;
import java.zev.ObjectIdentity;
import java.zev.TestLog;
import java.zev._AgConfig;
import java.zev.io._IO;
import java.zev.io._SocketChannel;

/**
 * The traced program of the real-VM suite. Each argument is one action, done in order; what it
 * sees goes to the TestLog (echoed as "[java] ..." with -Dzev.test.echo=true).
 */
public final class Main {
    private Main() {}

    public static void main(String[] args) throws Exception {
        for (int i = 0; i < args.length; ++i) {
            String action = args[i];
            if (action.equals("target")) {
                TestLog.add("target " + Target.value());
            } else if (action.equals("declined")) {
                TestLog.add("declined " + Declined.value());
            } else if (action.equals("refused")) {
                TestLog.add("refused " + Refused.value());
            } else if (action.equals("define")) {
                define(Integer.parseInt(args[++i]), Integer.parseInt(args[++i]));
            } else if (action.equals("registered")) {
                TestLog.add("registered " + Registered.touch());
            } else if (action.equals("config")) {
                config();
            } else if (action.equals("throw")) {
                try {
                    thrower();
                } catch (IllegalStateException e) {
                    TestLog.add("caught " + e.getMessage());
                }
            } else if (action.equals("concerns")) {
                concerns();
            } else if (action.equals("urlloader")) {
                urlLoader();
            } else if (action.equals("race")) {
                race(Integer.parseInt(args[++i]));
            } else if (action.equals("console")) {
                console();
            } else if (action.equals("overflow")) {
                overflow();
            } else if (action.equals("heap")) {
                exhaustHeap();
            } else if (action.equals("regex")) {
                regexOverflow();
            } else if (action.equals("exhaustfds")) {
                exhaustFileDescriptors(Integer.parseInt(args[++i]));
            } else if (action.equals("sharedchannel")) {
                sharedChannel(Integer.parseInt(args[++i]), Integer.parseInt(args[++i]));
            } else if (action.equals("sockets")) {
                sockets(Integer.parseInt(args[++i]), Integer.parseInt(args[++i]));
            } else {
                TestLog.add("unknown action " + action);
            }
        }
        TestLog.add("done");
    }

    /** A minimal class file for a class named "suite/" followed by 'n' up to nameLength bytes. */
    static byte[] classFile(int nameLength) {
        java.io.ByteArrayOutputStream bytes = new java.io.ByteArrayOutputStream();
        java.io.DataOutputStream out = new java.io.DataOutputStream(bytes);
        StringBuilder name = new StringBuilder("suite/");
        while (name.length() < nameLength) name.append('n');
        try {
            out.writeInt(0xCAFEBABE);
            out.writeShort(0);
            out.writeShort(52);
            out.writeShort(5);  // four entries
            out.writeByte(1);
            out.writeUTF(name.toString());
            out.writeByte(7);
            out.writeShort(1);
            out.writeByte(1);
            out.writeUTF("java/lang/Object");
            out.writeByte(7);
            out.writeShort(3);
            out.writeShort(0x21);  // public super
            out.writeShort(2);
            out.writeShort(4);
            out.writeShort(0);  // interfaces
            out.writeShort(0);  // fields
            out.writeShort(0);  // methods
            out.writeShort(0);  // attributes
        } catch (java.io.IOException e) {
            throw new RuntimeException(e);
        }
        return bytes.toByteArray();
    }

    static final class Definer extends ClassLoader {
        Definer() {
            super(null);
        }

        Class<?> define(byte[] b, int length) {
            return defineClass(null, b, 0, length);
        }
    }

    /** Defines a generated class with a name of nameLength bytes, cut to keep bytes (0: all). */
    private static void define(int nameLength, int keep) {
        byte[] b = classFile(nameLength);
        int length = keep == 0 ? b.length : keep;
        try {
            Class<?> c = new Definer().define(b, length);
            TestLog.add("defined " + c.getName().length());
        } catch (ClassFormatError e) {
            TestLog.add("define failed " + e.getClass().getName());
        }
    }

    static void thrower() {
        throw new IllegalStateException("thrown by suite");
    }

    private static void config() {
        TestLog.add("config " + _AgConfig.getHostId() + " [" + _AgConfig.getCollectorHost() + "] ["
                + _AgConfig.getCollectorPort() + "] [" + _AgConfig.getClientName() + "]");
        TestLog.add("aliases " + java.zevX._AgConfig.getHostId() + " "
                + java.zevX.ObjectIdentity.get15(new Object()));
        TestLog.add("identity " + ObjectIdentity.get15(new Object()) + " "
                + ObjectIdentity.get15(null));
        // Each call makes a new string.
        TestLog.add("fresh " + (_AgConfig.getCollectorHost() != _AgConfig.getCollectorHost()));
    }

    /**
     * The exceptions of suite.Traced (traced when instrumented), then the same in untraced code,
     * once a traced class is there.
     */
    private static void concerns() throws InterruptedException {
        TestLog.add("traced task " + failure(Traced.run()));
        // Thrown and caught inside the JDK: Integer.getInteger catches its own NumberFormatException.
        TestLog.add("untraced getInteger " + Integer.getInteger("suite.notANumber", 7));
        // Through an untraced frame to a catch in the JDK.
        FutureTask<Object> plain = new FutureTask<Object>(new Callable<Object>() {
            public Object call() {
                return Integer.parseInt("untraced");
            }
        });
        plain.run();
        TestLog.add("untraced task " + failure(plain));
    }

    private static String failure(FutureTask<Object> task) throws InterruptedException {
        try {
            return "returned " + task.get();
        } catch (java.util.concurrent.ExecutionException e) {
            return "failed " + e.getCause().getClass().getName();
        }
    }

    private static void urlLoader() throws Exception {
        URLClassLoader loader = new URLClassLoader(new URL[0], null);
        try {
            loader.loadClass("suite.NoSuchClass");
            TestLog.add("urlloader found");
        } catch (ClassNotFoundException e) {
            TestLog.add("urlloader caught");
        }
    }

    static void raceThrower() {
        throw new IllegalArgumentException("raced");
    }

    private static void race(int threads) throws InterruptedException {
        final CountDownLatch go = new CountDownLatch(1);
        Thread[] all = new Thread[threads];
        for (int t = 0; t < threads; ++t) {
            all[t] = new Thread() {
                public void run() {
                    try {
                        go.await();
                        raceThrower();
                    } catch (InterruptedException e) {
                        return;
                    } catch (IllegalArgumentException e) {
                        // expected
                    }
                }
            };
            all[t].start();
        }
        go.countDown();
        for (Thread t : all) t.join();
        TestLog.add("race done");
    }

    private static void console() {
        TestLog.add("console");
        // Its registration line waits unflushed in the agent's output until the next line.
        Registered.touch();
        _IO.out("abc");
        _IO.err("abc");
        _IO.out("");
        _IO.out("two\nlines");
        _IO.out("\u00e9");
        _IO.out("\u0000");
        _IO.out(null);
        _IO.err(null);
        _IO.out("console end");
    }

    private static int depth;

    private static void recurse() {
        ++depth;
        recurse();
    }

    /** A recursion guard: the program catches its own StackOverflowError and goes on. */
    private static void overflow() {
        depth = 0;
        try {
            recurse();
            TestLog.add("overflow not reached");
        } catch (StackOverflowError e) {
            TestLog.add("overflow caught " + (depth > 1000));
        }
    }

    /** A regular expression whose match recurses past the end of the stack, caught. */
    private static void regexOverflow() {
        StringBuilder text = new StringBuilder();
        for (int i = 0; i < 200000; ++i) text.append(i % 2 == 0 ? 'a' : 'b');
        try {
            TestLog.add("regex matched " + java.util.regex.Pattern.compile("(a|b)*").matcher(text).matches());
        } catch (StackOverflowError e) {
            TestLog.add("regex caught");
        }
    }

    /**
     * Fills the heap down to its last bytes (ever smaller arrays, each size until it fails), then
     * lets it go: the program catches every OutOfMemoryError on the way.
     */
    private static void exhaustHeap() {
        java.util.ArrayList<Object> held = new java.util.ArrayList<Object>();
        int failures = 0;
        try {
            for (int size = 1 << 20; size >= 8; ) {
                try {
                    held.add(new byte[size]);
                } catch (OutOfMemoryError e) {
                    ++failures;
                    size /= 2;
                }
            }
        } catch (OutOfMemoryError e) {
            ++failures;  // the list itself could not grow
        }
        held = null;
        TestLog.add("heap exhausted " + (failures > 0));
    }

    /**
     * Opens files until the process has no descriptor left, then asks for a channel: the native
     * must fail through its result. With the files closed again a channel opens.
     */
    private static void exhaustFileDescriptors(int port) {
        java.util.ArrayList<java.io.FileInputStream> files = new java.util.ArrayList<java.io.FileInputStream>();
        try {
            while (files.size() < 100000) files.add(new java.io.FileInputStream("/dev/null"));
        } catch (java.io.IOException e) {
            TestLog.add("fds exhausted " + (files.size() > 0));
        }
        // Leave the channel no room at all: every descriptor that a failed open freed is taken.
        int refused = _SocketChannel.open0("127.0.0.1", port);
        for (java.io.FileInputStream f : files) {
            try {
                f.close();
            } catch (java.io.IOException e) {
                TestLog.add("close failed");
            }
        }
        log("open without fds", refused);
        log("open with fds", _SocketChannel.open0("127.0.0.1", port) >= 0 ? 0 : -1);
    }

    /**
     * Threads share one channel to an echoing peer: writers send frames of their own, readers
     * read them back. Every call must succeed and every frame must come back whole.
     */
    private static void sharedChannel(int port, final int threads) throws InterruptedException {
        final int handle = _SocketChannel.open0("127.0.0.1", port);
        final int rounds = 200;
        final int frame = 1000;
        final int[] failures = new int[1];
        final java.util.concurrent.CountDownLatch go = new java.util.concurrent.CountDownLatch(1);
        Thread[] all = new Thread[2 * threads];
        for (int t = 0; t < threads; ++t) {
            final byte tag = (byte) ('A' + t);
            all[2 * t] = new Thread() {
                public void run() {
                    byte[] b = new byte[frame];
                    java.util.Arrays.fill(b, tag);
                    try {
                        go.await();
                    } catch (InterruptedException e) {
                        return;
                    }
                    for (int r = 0; r < rounds; ++r) {
                        if (_SocketChannel.write0(handle, b, 0, frame) != frame
                                || _SocketChannel.flush0(handle) != 0) {
                            synchronized (failures) {
                                ++failures[0];
                            }
                        }
                    }
                }
            };
            all[2 * t + 1] = new Thread() {
                public void run() {
                    byte[] b = new byte[frame];
                    try {
                        go.await();
                    } catch (InterruptedException e) {
                        return;
                    }
                    for (int r = 0; r < rounds; ++r) {
                        boolean whole = _SocketChannel.read0(handle, b, 0, frame) == frame;
                        for (int i = 1; whole && i < frame; ++i) whole = b[i] == b[0];
                        if (!whole) {
                            synchronized (failures) {
                                ++failures[0];
                            }
                        }
                    }
                }
            };
        }
        for (Thread t : all) t.start();
        go.countDown();
        for (Thread t : all) t.join();
        TestLog.add("shared channel " + handle + " failures " + failures[0]);
    }

    private static void log(String what, int result) {
        TestLog.add("sock " + what + " " + result);
    }

    private static String text(byte[] b, int offset, int length) {
        StringBuilder s = new StringBuilder();
        for (int i = offset; i < offset + length; ++i) s.append(b[i] == 0 ? '.' : (char) b[i]);
        return s.toString();
    }

    /** Against the test's loopback peer on port; nothing listens on closedPort. */
    private static void sockets(int port, int closedPort) {
        int data = _SocketChannel.open0("127.0.0.1", port);
        log("open data", data);
        log("open closed", _SocketChannel.open0("127.0.0.1", closedPort));
        int control = _SocketChannel.open0("localhost", port);
        log("open control", control);

        byte[] buf = new byte[10];
        // The peer greets on the control channel at once; nothing is buffered yet.
        log("in_avail fresh", _SocketChannel.in_avail0(control));
        log("read greeting", _SocketChannel.read0(control, buf, 0, 2));
        TestLog.add("greeting " + text(buf, 0, 2));

        byte[] ten = "0123456789".getBytes();
        log("write data", _SocketChannel.write0(data, ten, 0, 10));
        // Ask the peer whether the ten bytes arrived before the flush.
        log("write W", _SocketChannel.write0(control, "W".getBytes(), 0, 1));
        log("flush control", _SocketChannel.flush0(control));
        log("read K", _SocketChannel.read0(control, buf, 0, 1));
        log("flush data", _SocketChannel.flush0(data));
        log("read none", _SocketChannel.read0(data, buf, 0, 0));
        log("close data", _SocketChannel.close0(data));

        // The peer answers "xyz" and closes: the channel stays usable after close0 until then.
        log("write R", _SocketChannel.write0(control, "R".getBytes(), 0, 1));
        log("flush R", _SocketChannel.flush0(control));
        buf = new byte[10];
        log("read short", _SocketChannel.read0(data, buf, 2, 5));
        TestLog.add("short " + text(buf, 0, 10));
        log("read after end", _SocketChannel.read0(data, buf, 0, 1));
        log("write after end", _SocketChannel.write0(data, ten, 0, 1));
        log("flush after end", _SocketChannel.flush0(data));

        // Handles never given out, ranges outside the array, null references.
        log("read bad handle", _SocketChannel.read0(99, buf, 0, 1));
        log("read negative handle", _SocketChannel.read0(-1, buf, 0, 1));
        log("write bad handle", _SocketChannel.write0(99, buf, 0, 1));
        log("flush bad handle", _SocketChannel.flush0(99));
        log("close bad handle", _SocketChannel.close0(99));
        log("in_avail bad handle", _SocketChannel.in_avail0(-5));
        log("read past end", _SocketChannel.read0(control, buf, 8, 5));
        log("read negative offset", _SocketChannel.read0(control, buf, -1, 2));
        log("write past end", _SocketChannel.write0(control, buf, 5, 6));
        log("write negative length", _SocketChannel.write0(control, buf, 0, -1));
        log("write null array", _SocketChannel.write0(control, null, 0, 1));
        log("read null array", _SocketChannel.read0(control, null, 0, 1));
        log("open null host", _SocketChannel.open0(null, port));

        // The failed opens used up no handle.
        log("open last", _SocketChannel.open0("127.0.0.1", port));
        log("write control", _SocketChannel.write0(control, "E".getBytes(), 0, 1));
        log("flush control end", _SocketChannel.flush0(control));
    }
}
