package jvmtiapp;

import com.sun.tools.attach.AgentInitializationException;
import com.sun.tools.attach.VirtualMachine;
import java.lang.instrument.ClassDefinition;
import java.lang.invoke.MethodHandles;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.CyclicBarrier;
import java.util.function.Supplier;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

/**
 * A program run under the agent. The first argument is the payload class directory (classes
 * kept off the class path); each further argument is one action, done in order, each printing
 * one line that starts with its name.
 */
public final class Probe {
    static final int THREADS = 16;
    static Path payload;

    public static void main(String[] args) throws Exception {
        payload = Paths.get(args[0]);
        for (int i = 1; i < args.length; i++) {
            switch (args[i]) {
                case "lambdas": lambdas(); break;
                case "hidden": hidden(); break;
                case "nullname": nullName(); break;
                case "parallel": parallel(); break;
                case "ids": ids(); break;
                case "throw": throwAndCatch(); break;
                case "probes": loaderProbes(); break;
                case "last": System.out.println("last " + LastLoaded.value()); break;
                case "attach": attach(args[++i]); break;
                case "redefine": redefine(); break;
                default: throw new IllegalArgumentException("unknown action " + args[i]);
            }
        }
        System.out.println("done");
    }

    static byte[] payloadBytes(String name) throws Exception {
        return Files.readAllBytes(payload.resolve(name.replace('.', '/') + ".class"));
    }

    static void lambdas() {
        Supplier<String> s = () -> "lambda";
        String joined = IntStream.range(0, 3).mapToObj(Integer::toString)
                .collect(Collectors.joining(","));
        Runnable r = () -> System.out.println("lambdas " + s.get() + " " + joined);
        r.run();
    }

    @SuppressWarnings("unchecked")
    static void hidden() throws Exception {
        Class<?> c = MethodHandles.lookup()
                .defineHiddenClass(payloadBytes("jvmtiapp.HiddenPayload"), true).lookupClass();
        Supplier<String> s = (Supplier<String>) c.getDeclaredConstructor().newInstance();
        System.out.println("hidden " + c.isHidden() + " " + s.get());
    }

    static final class NullNameLoader extends ClassLoader {
        NullNameLoader() {
            super(Probe.class.getClassLoader());
        }

        Class<?> define(byte[] bytes) {
            return defineClass(null, bytes, 0, bytes.length);
        }
    }

    @SuppressWarnings("unchecked")
    static void nullName() throws Exception {
        Class<?> c = new NullNameLoader().define(payloadBytes("jvmtiapp.NullNamePayload"));
        Supplier<String> s = (Supplier<String>) c.getDeclaredConstructor().newInstance();
        System.out.println("nullname " + c.getName() + " " + s.get());
    }

    /** Every thread defines its own copies of the Par classes, all threads released at once. */
    static void parallel() throws Exception {
        final URL[] path = { payload.toUri().toURL() };
        final CyclicBarrier barrier = new CyclicBarrier(THREADS);
        final List<String> values = new ArrayList<>();
        final List<Throwable> failures = new ArrayList<>();
        Thread[] threads = new Thread[THREADS];
        for (int t = 0; t < THREADS; t++) {
            threads[t] = new Thread(() -> {
                try {
                    URLClassLoader loader = new URLClassLoader(path, null);
                    barrier.await();
                    for (int i = 0; i < 8; i++) {
                        Class<?> c = Class.forName("jvmtiapp.Par$C" + i, true, loader);
                        @SuppressWarnings("unchecked")
                        Supplier<String> s =
                                (Supplier<String>) c.getDeclaredConstructor().newInstance();
                        synchronized (values) {
                            values.add(s.get());
                        }
                    }
                } catch (Throwable e) {
                    synchronized (failures) {
                        failures.add(e);
                    }
                }
            });
            threads[t].start();
        }
        for (Thread t : threads) t.join();
        for (Throwable e : failures) e.printStackTrace();
        System.out.println("parallel loaded=" + values.size() + " values=" + new TreeSet<>(values)
                + " failures=" + failures.size());
    }

    static long id(Object o) {
        return java.zev.ObjectIdentity.get15(o);
    }

    static long aliasId(Object o) {
        return java.zevX.ObjectIdentity.get15(o);
    }

    /** Ids: the same object keeps its id (across a GC too), distinct objects get distinct ids. */
    static void ids() throws Exception {
        Object a = new Object();
        Object b = new Object();
        Object c = new Object();
        long a1 = id(a);
        long b1 = id(b);
        System.gc();
        long a2 = id(a);
        long aliasA = aliasId(a);
        long aliasC = aliasId(c);  // first seen through the alias
        long c1 = id(c);
        long none = id(null);
        long aliasNone = aliasId(null);

        Set<Long> distinct = new HashSet<>();
        long nonPositive = 0;
        final int many = 10000;
        Object[] keep = new Object[many];
        long[] first = new long[many];
        for (int i = 0; i < many; i++) {
            keep[i] = new Object();
            first[i] = id(keep[i]);
            if (first[i] <= 0) nonPositive++;
            distinct.add(first[i]);
        }
        System.gc();
        int stable = 0;
        for (int i = 0; i < many; i++) {
            if (id(keep[i]) == first[i]) stable++;
        }

        // Threads asking at once for the id of an object nobody has asked about yet.
        final int rounds = 200;
        final Object[] shared = new Object[rounds];
        for (int i = 0; i < rounds; i++) shared[i] = new Object();
        final long[][] seen = new long[THREADS][rounds];
        final CyclicBarrier barrier = new CyclicBarrier(THREADS);
        Thread[] threads = new Thread[THREADS];
        for (int t = 0; t < THREADS; t++) {
            final int me = t;
            threads[t] = new Thread(() -> {
                try {
                    for (int i = 0; i < rounds; i++) {
                        barrier.await();
                        seen[me][i] = (me % 2 == 0) ? id(shared[i]) : aliasId(shared[i]);
                    }
                } catch (Exception e) {
                    throw new RuntimeException(e);
                }
            });
            threads[t].start();
        }
        for (Thread t : threads) t.join();
        int disagreements = 0;
        Set<Long> raceIds = new HashSet<>();
        for (int i = 0; i < rounds; i++) {
            for (int t = 1; t < THREADS; t++) {
                if (seen[t][i] != seen[0][i]) disagreements++;
            }
            raceIds.add(seen[0][i]);
        }

        System.out.println("ids a1=" + a1 + " a2=" + a2 + " aliasA=" + aliasA + " b1=" + b1
                + " c1=" + c1 + " aliasC=" + aliasC + " null=" + none + " aliasNull=" + aliasNone
                + " distinct=" + distinct.size() + " nonPositive=" + nonPositive
                + " stable=" + stable + " raceDisagreements=" + disagreements
                + " raceDistinct=" + raceIds.size());
    }

    /** Redefinition by another agent: the class changes, the native agent leaves it alone. */
    static void redefine() throws Exception {
        String before = Redefinable.value();
        String resource = "/jvmtiapp/Redefinable.class";
        byte[] bytes;
        try (java.io.InputStream in = Probe.class.getResourceAsStream(resource)) {
            bytes = in.readAllBytes();
        }
        String text = new String(bytes, StandardCharsets.ISO_8859_1).replace("ORIGINAL", "REPLACED");
        RedefineAgent.instrumentation.redefineClasses(new ClassDefinition(Redefinable.class,
                text.getBytes(StandardCharsets.ISO_8859_1)));
        System.out.println("redefine " + before + " " + Redefinable.value());
    }

    /** Loading the agent into this running VM must be refused. */
    static void attach(String library) throws Exception {
        VirtualMachine vm = VirtualMachine.attach(Long.toString(ProcessHandle.current().pid()));
        try {
            vm.loadAgentPath(library, "0,127.0.0.1,1,,attached");
            System.out.println("attach loaded");
        } catch (AgentInitializationException e) {
            System.out.println("attach refused " + e.returnValue());
        } finally {
            vm.detach();
        }
    }

    static String probe(ClassLoader loader, String name) {
        try {
            return loader.loadClass(name).getSimpleName();
        } catch (ClassNotFoundException e) {
            return "missing";
        }
    }

    /** Lookups that end in each loader's "not found": the app and platform loaders, a
     *  URLClassLoader whose parent misses first, and Class.forName through the app loader. */
    static void loaderProbes() throws Exception {
        ClassLoader app = Probe.class.getClassLoader();
        URLClassLoader child = new URLClassLoader(new URL[] { payload.toUri().toURL() }, app);
        String forName;
        try {
            forName = Class.forName("jvmtiapp.NoSuch").getName();
        } catch (ClassNotFoundException e) {
            forName = "missing";
        }
        System.out.println("probes app=" + probe(app, "jvmtiapp.NoSuch")
                + " platform=" + probe(ClassLoader.getPlatformClassLoader(), "jvmtiapp.NoSuch")
                + " child=" + probe(child, "jvmtiapp.Par$C0") + "," + probe(child, "jvmtiapp.NoSuch")
                + " forName=" + forName);
    }

    static void throwAndCatch() {
        try {
            Thrower.thrower();
        } catch (IllegalStateException e) {
            System.out.println("throw caught " + e.getMessage());
        }
    }
}
