package zev.collector;

import java.lang.reflect.Constructor;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.IdentityHashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.MethodVisitor;
import org.objectweb.asm.Opcodes;

/**
 * The probes of each recording level, run: sample classes instrumented with RecordingProbe in
 * place of the runtime's probes, loaded and called, and every probe call checked in order with
 * what it was given; the sites and fields it names, as the structure database keeps them.
 */
final class LevelTests {
    private static final String PROBE = "zev/collector/RecordingProbe";
    private static final String[] SAMPLE = {"levels/Account", "levels/Account$Entry"};

    @TempDir
    Path dir;

    /** One call on the sample, and what each level reports of it (calls: the values' first two words). */
    private static final Object[][] STEPS = {
        {"mix", new String[] {
            "enter Account.mix null [Integer 1, Long 2, Double 3.5, Character d, Boolean true, Byte -4, Short 5,"
                    + " Float 6.25, null]",
            "exit Account.mix Long 114"}, null},
        {"half", new String[] {"enter Account.half Account#1 [Double 3.0]", "exit Account.half Double 1.5"}, null},
        {"positive", new String[] {"enter Account.positive Account#1 [Integer -2]",
            "exit Account.positive Boolean false"}, null},
        {"grade", new String[] {"enter Account.grade Account#1 []", "exit Account.grade Character c"}, null},
        {"deposit", new String[] {"enter Account.deposit Account#1 [Long 7]", "exit Account.deposit void"},
            new String[] {"enter Account.deposit Account#1 [Long 7]", "put Account.balance Account#1 Long 7",
                "put Account.rate null Double 0.5", "exit Account.deposit void"}},
        // Thrown in one frame, passed on by its caller: the same object leaves both.
        {"passOn", new String[] {"enter Account.passOn Account#1 [\"no\"]", "enter Account.fail Account#1 [\"no\"]",
            "exitThrow Account.fail IllegalStateException#2", "exitThrow Account.passOn IllegalStateException#2"},
            new String[] {"enter Account.passOn Account#1 [\"no\"]", "enter Account.fail Account#1 [\"no\"]",
                "new IllegalStateException IllegalStateException#2",
                "exitThrow Account.fail IllegalStateException#2", "exitThrow Account.passOn IllegalStateException#2"}},
        {"ratio", new String[] {"enter Account.ratio Account#1 [Integer 1, Integer 0]",
            "exitThrow Account.ratio ArithmeticException#2"}, null},
        // A constructor: no receiver at entry, its object at exit; created once its constructor returned.
        {"link", new String[] {"enter Account.link Account#1 [\"bob\"]", "enter Account.<init> null [\"bob\"]",
            "exit Account.<init> Account#2", "exit Account.link Account#2"},
            new String[] {"enter Account.link Account#1 [\"bob\"]", "enter Account.<init> null [\"bob\"]",
                "put Account.grade Account#2 Character c", "put Account.owner Account#2 \"bob\"",
                "put Account.opened null Integer 2", "exit Account.<init> Account#2", "new Account Account#2",
                "put Account.next Account#1 Account#2", "exit Account.link Account#2"}},
        // The inner class writes this$0 before super(): its target is not yet an object.
        {"entry", new String[] {"enter Account.entry Account#1 [Long 5]",
            "enter Account$Entry.<init> null [Account#1, Long 5]", "exit Account$Entry.<init> Account$Entry#2",
            "exit Account.entry Account$Entry#2"},
            new String[] {"enter Account.entry Account#1 [Long 5]",
                "enter Account$Entry.<init> null [Account#1, Long 5]", "put Account$Entry.this$0 null Account#1",
                "put Account$Entry.amount Account$Entry#2 Long 5", "exit Account$Entry.<init> Account$Entry#2",
                "new Account$Entry Account$Entry#2", "exit Account.entry Account$Entry#2"}},
        {"arrays", new String[] {"enter Account.arrays null []", "exit Account.arrays Object[]#1"},
            new String[] {"enter Account.arrays null []",
                "new [I int[]#1", "put[] int[]#1 0 Integer 7",
                "new [J long[]#2", "put[] long[]#2 0 Long 1099511627776",
                "new [F float[]#3", "put[] float[]#3 0 Float 1.5",
                "new [D double[]#4", "put[] double[]#4 0 Double 2.5",
                "new [Z boolean[]#5", "put[] boolean[]#5 0 Boolean true",
                "new [B byte[]#6", "put[] byte[]#6 0 Byte -3",
                "new [C char[]#7", "put[] char[]#7 0 Character q",
                "new [S short[]#8", "put[] short[]#8 0 Short 300",
                "new [Ljava/lang/String; String[]#9", "put[] String[]#9 0 \"x\"",
                "new [[I int[][]#10", "put[] int[]#11 2 Integer 9",
                "new [Ljava/lang/Object; Object[]#12", "put[] Object[]#12 0 int[]#1", "put[] Object[]#12 1 long[]#2",
                "put[] Object[]#12 2 float[]#3", "put[] Object[]#12 3 double[]#4", "put[] Object[]#12 4 boolean[]#5",
                "put[] Object[]#12 5 byte[]#6", "put[] Object[]#12 6 char[]#7", "put[] Object[]#12 7 short[]#8",
                "put[] Object[]#12 8 String[]#9", "put[] Object[]#12 9 int[][]#10",
                "exit Account.arrays Object[]#12"}},
        // Only the write that happened: the failing ones throw before they write, and report nothing.
        {"badStores", new String[] {"enter Account.badStores null []", "exit Account.badStores \"failed 3\""},
            new String[] {"enter Account.badStores null []", "new [I int[]#1", "new [Ljava/lang/String; String[]#2",
                "put[] int[]#1 0 Integer 9", "exit Account.badStores \"failed 3\""}},
    };

    /**
     * Each step at each level: the probe calls in order with their values, the sample's results
     * as without probes, and every site reported pointing at its instruction and line as compiled.
     */
    @Test
    void probesOfEachLevel() throws Exception {
        Map<String, String> original = new HashMap<>();
        for (Instrumenter.Level level : Instrumenter.Level.values()) {
            StructureDb db = StructureDb.open(dir.resolve("db-" + level.label()));
            Class<?> account = load(db, level).loadClass("levels.Account");
            Constructor<?> make = account.getConstructor(String.class);
            Object ann = make.newInstance("ann");
            List<Object[]> made = RecordingProbe.take();
            check(render(db, made, ann).equals(level == Instrumenter.Level.CALLS
                    ? List.of("enter Account.<init>", "exit Account.<init>")
                    : level == Instrumenter.Level.VALUES
                    ? List.of("enter Account.<init> null [\"ann\"]", "exit Account.<init> Account#1")
                    : List.of("enter Account.<init> null [\"ann\"]", "put Account.grade Account#1 Character c",
                            "put Account.owner Account#1 \"ann\"", "put Account.opened null Integer 1",
                            "exit Account.<init> Account#1")), level + ", the constructor: " + render(db, made, ann));
            for (Object[] step : STEPS) {
                String name = (String) step[0];
                String result = call(account, ann, name);
                String before = original.putIfAbsent(name, result);
                check(before == null || before.equals(result), level + " " + name + ": " + result + ", not " + before);
                List<String> expected = Arrays.asList((String[]) (level == Instrumenter.Level.STATE && step[2] != null
                        ? step[2] : step[1]));
                if (level == Instrumenter.Level.CALLS) {
                    List<String> calls = new ArrayList<>();
                    for (String e : expected) calls.add(e.split(" ")[0] + " " + e.split(" ")[1]);
                    expected = calls;
                }
                List<Object[]> got = RecordingProbe.take();
                List<String> shown = render(db, got, ann);
                check(shown.equals(expected), level + " " + name + ":\n  got      " + shown
                        + "\n  expected " + expected);
                checkSites(db, got);
            }
            // The entry's total reads the outer object's field through this$0.
            Method entry = account.getMethod("entry", long.class);
            Object e = entry.invoke(ann, 5L);
            Method total = e.getClass().getDeclaredMethod("total");
            total.setAccessible(true);
            check((Long) total.invoke(e) == 12L, level + ": the inner object sees its outer one");
            RecordingProbe.take();
        }
    }

    /**
     * The handler's call of a probe fails where the stack is full: the exception the program threw
     * still leaves each frame, the same object, and the guard counts the failure. At each level,
     * with and without the exception probes, whichever of the handler's probes fails.
     */
    @Test
    void overflowingHandlerProbe() throws Exception {
        for (boolean exceptionProbes : new boolean[] {false, true}) {
            for (Instrumenter.Level level : Instrumenter.Level.values()) {
                StructureDb db = StructureDb.open(dir.resolve("db-" + level.label() + "-" + exceptionProbes));
                Class<?> account = load(db, level, exceptionProbes).loadClass("levels.Account");
                Object ann = account.getConstructor(String.class).newInstance("ann");
                Method relay = account.getMethod("relay", RuntimeException.class);
                for (String failing : exceptionProbes ? new String[] {"exitThrow", "caught"} : new String[] {"exitThrow"}) {
                    String what = level + (exceptionProbes ? " with exception probes" : "") + ", " + failing + " failing";
                    RuntimeException mine = new IllegalStateException("mine");
                    RecordingProbe.take();
                    int before = RecordingProbe.overflows;
                    RecordingProbe.overflowing = failing;
                    Throwable got;
                    try {
                        relay.invoke(ann, mine);
                        got = null;
                    } catch (InvocationTargetException e) {
                        got = e.getCause();
                    } finally {
                        RecordingProbe.overflowing = null;
                    }
                    check(got == mine, what + ": the caller gets its own exception, not " + got);
                    check(RecordingProbe.overflows == before + 2, what + ": both frames' guards counted, "
                            + (RecordingProbe.overflows - before));
                    List<String> shown = render(db, RecordingProbe.take(), ann);
                    List<String> expected = new ArrayList<>(level == Instrumenter.Level.CALLS
                            ? List.of("enter Account.relay", "enter Account.raise")
                            : List.of("enter Account.relay Account#1 [IllegalStateException#2]",
                                    "enter Account.raise Account#1 [IllegalStateException#2]"));
                    String thrown = level == Instrumenter.Level.CALLS ? "IllegalStateException#1" : "IllegalStateException#2";
                    if (exceptionProbes) expected.add("thrown Account.raise " + thrown);
                    // The catch-all's caught comes before the exit probe: it is recorded where only the exit fails.
                    if (failing.equals("exitThrow") && exceptionProbes) {
                        expected.add("caught Account.raise " + thrown);
                        expected.add("caught Account.relay " + thrown);
                    }
                    check(shown.equals(expected), what + ":\n  got      " + shown + "\n  expected " + expected);
                }
            }
        }
    }

    /**
     * The exception probes' calls fail where the stack is full: the program's own handlers still
     * run, each with its own throwable, and each athrow throws the program's object; every guard
     * counts its failure. Account.recover throws and catches twice, with wide locals live across;
     * Stacked.under throws with values left below the throwable on the stack.
     */
    @Test
    void overflowingExceptionProbes() throws Exception {
        for (Instrumenter.Level level : Instrumenter.Level.values()) {
            StructureDb db = StructureDb.open(dir.resolve("db-" + level.label()));
            Class<?> account = load(db, level, true).loadClass("levels.Account");
            Method recover = account.getMethod("recover", RuntimeException.class, long.class);
            Method under = stacked(db, level, Opcodes.V17).getMethod("under", Throwable.class);
            for (String failing : new String[] {null, "thrown", "caught"}) {
                String what = level + ", " + (failing == null ? "no probe" : failing) + " failing";
                RuntimeException mine = new IllegalStateException("mine");
                RecordingProbe.take();
                int before = RecordingProbe.overflows;
                RecordingProbe.overflowing = failing;
                Object recovered;
                Object back;
                try {
                    recovered = recover.invoke(null, mine, 6L);
                    back = under.invoke(null, mine);
                } finally {
                    RecordingProbe.overflowing = null;
                }
                check("same true 9".equals(recovered), what + ": recover gives " + recovered);
                check(back == mine, what + ": under's handler gets its own object, not " + back);
                int counted = RecordingProbe.overflows - before;
                check(counted == (failing == null ? 0 : 3),
                        what + ": every failed call counted once, " + counted);
                List<String> shown = new ArrayList<>();
                for (String s : render(db, RecordingProbe.take(), null)) {
                    if (s.startsWith("thrown") || s.startsWith("caught")) shown.add(s.replaceAll(" .*", ""));
                }
                List<String> expected = failing == null ? List.of("thrown", "caught", "thrown", "caught", "thrown", "caught")
                        : failing.equals("thrown") ? List.of("caught", "caught", "caught") : List.of("thrown", "thrown", "thrown");
                check(shown.equals(expected), what + ": " + shown + ", expected " + expected);
            }
            // Without frames (version 49) the handler's caught is guarded too; its thrown is not.
            Method old = stacked(db, level, Opcodes.V1_5).getMethod("under", Throwable.class);
            RuntimeException mine = new IllegalStateException("mine");
            int before = RecordingProbe.overflows;
            RecordingProbe.overflowing = "caught";
            try {
                check(old.invoke(null, mine) == mine, level + ", version 49, caught failing: the handler gets its own object");
            } finally {
                RecordingProbe.overflowing = null;
            }
            check(RecordingProbe.overflows == before + 1, level + ", version 49: the failed call counted");
            RecordingProbe.take();
        }
    }

    /** levels/Stacked of a class file version, instrumented with the exception probes and loaded. */
    private static Class<?> stacked(StructureDb db, Instrumenter.Level level, int version) throws Exception {
        Instrumenter.Result r = new Instrumenter(db, level, PROBE, true).instrument("levels/Stacked", stackedClass(version));
        check(r.declined == null, level + ": " + r.declined);
        return new ClassLoader(LevelTests.class.getClassLoader()) {
            @Override
            protected Class<?> findClass(String name) throws ClassNotFoundException {
                if (!name.equals("levels.Stacked")) throw new ClassNotFoundException(name);
                return defineClass(name, r.bytes, 0, r.bytes.length);
            }
        }.loadClass("levels.Stacked");
    }

    /** levels/Stacked: static Object under(Throwable t) throws t over an int and a long, catches it, returns it. */
    static byte[] stackedClass(int version) {
        ClassWriter cw = new ClassWriter(version >= Opcodes.V1_6 ? ClassWriter.COMPUTE_FRAMES : ClassWriter.COMPUTE_MAXS);
        cw.visit(version, Opcodes.ACC_PUBLIC, "levels/Stacked", null, "java/lang/Object", null);
        MethodVisitor mv = cw.visitMethod(Opcodes.ACC_PUBLIC | Opcodes.ACC_STATIC, "under",
                "(Ljava/lang/Throwable;)Ljava/lang/Object;", null, null);
        mv.visitCode();
        org.objectweb.asm.Label from = new org.objectweb.asm.Label();
        org.objectweb.asm.Label to = new org.objectweb.asm.Label();
        org.objectweb.asm.Label handler = new org.objectweb.asm.Label();
        mv.visitTryCatchBlock(from, to, handler, "java/lang/Throwable");
        mv.visitLabel(from);
        mv.visitInsn(Opcodes.ICONST_1);
        mv.visitInsn(Opcodes.LCONST_0);
        mv.visitVarInsn(Opcodes.ALOAD, 0);
        mv.visitInsn(Opcodes.ATHROW);
        mv.visitLabel(to);
        mv.visitLabel(handler);
        mv.visitInsn(Opcodes.ARETURN);
        mv.visitMaxs(0, 0);
        mv.visitEnd();
        cw.visitEnd();
        return cw.toByteArray();
    }

    static void check(boolean ok, String what) {
        if (!ok) throw new AssertionError(what);
    }

    static byte[] classBytes(String internalName) throws java.io.IOException {
        try (java.io.InputStream in = ClassLoader.getSystemResourceAsStream(internalName + ".class")) {
            check(in != null, "class file not found: " + internalName);
            return in.readAllBytes();
        }
    }

    /** Calls a step on the sample as the class does it untraced; the result or exception in words. */
    private static String call(Class<?> account, Object on, String name) throws Exception {
        try {
            Object r;
            switch (name) {
                case "mix": r = account.getMethod(name, int.class, long.class, double.class, char.class, boolean.class,
                        byte.class, short.class, float.class, Object.class)
                        .invoke(null, 1, 2L, 3.5, 'd', true, (byte) -4, (short) 5, 6.25f, null); break;
                case "half": r = account.getMethod(name, double.class).invoke(on, 3.0); break;
                case "positive": r = account.getMethod(name, int.class).invoke(on, -2); break;
                case "deposit": r = account.getMethod(name, long.class).invoke(on, 7L); break;
                case "passOn": r = account.getMethod(name, String.class).invoke(on, "no"); break;
                case "ratio": r = account.getMethod(name, int.class, int.class).invoke(on, 1, 0); break;
                case "link": r = account.getMethod(name, String.class).invoke(on, "bob"); break;
                case "entry": r = account.getMethod(name, long.class).invoke(on, 5L); break;
                case "arrays": case "badStores": r = account.getMethod(name).invoke(null); break;
                default: r = account.getMethod(name).invoke(on); break;
            }
            return r == null ? "null" : r.getClass().isArray() ? Arrays.deepToString((Object[]) r)
                    : r.getClass().getSimpleName() + (r instanceof Number || r instanceof Boolean
                    || r instanceof Character ? " " + r : "");
        } catch (InvocationTargetException e) {
            return "threw " + e.getCause();
        }
    }

    /** The sample instrumented at a level, defined by a loader of its own; other classes come from ours. */
    private static ClassLoader load(StructureDb db, Instrumenter.Level level) throws Exception {
        return load(db, level, false);
    }

    private static ClassLoader load(StructureDb db, Instrumenter.Level level, boolean exceptionProbes) throws Exception {
        Instrumenter instrumenter = new Instrumenter(db, level, PROBE, exceptionProbes);
        Map<String, byte[]> classes = new HashMap<>();
        for (String name : SAMPLE) {
            Instrumenter.Result r = instrumenter.instrument(name, classBytes(name));
            check(r.declined == null, name + " at " + level + ": " + r.declined);
            classes.put(name.replace('/', '.'), r.bytes);
        }
        return new ClassLoader(LevelTests.class.getClassLoader()) {
            @Override
            protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
                synchronized (getClassLoadingLock(name)) {
                    byte[] b = classes.get(name);
                    if (b == null) return super.loadClass(name, resolve);
                    Class<?> c = findLoadedClass(name);
                    return c != null ? c : defineClass(name, b, 0, b.length);
                }
            }
        };
    }

    /** Probe calls in words: methods, fields and created classes by name, objects numbered as they appear. */
    private static List<String> render(StructureDb db, List<Object[]> calls, Object receiver) {
        Map<Object, Integer> numbers = new IdentityHashMap<>();
        List<String> out = new ArrayList<>();
        for (Object[] c : calls) {
            String kind = (String) c[0];
            StringBuilder sb = new StringBuilder(kind);
            if (kind.equals("put") || kind.equals("put[]") || kind.equals("new")) {
                StructureDb.Site site = db.site((Integer) c[1]);
                check(site != null, "site " + c[1] + " is in the database");
                if (kind.equals("put")) {
                    StructureDb.Field f = db.field(site.field);
                    sb.append(' ').append(simple(f.className)).append('.').append(f.name);
                } else if (kind.equals("new")) {
                    sb.append(' ').append(simple(site.className));
                }
                // An array write's index is given as it is.
                for (int i = 2; i < c.length; i++) {
                    sb.append(' ').append(kind.equals("put[]") && i == 3 ? String.valueOf(c[i]) : value(c[i], numbers));
                }
            } else {
                StructureDb.Method m = db.method((Integer) c[1]);
                sb.append(' ').append(simple(m.className)).append('.').append(m.name);
                if (c.length > 2) sb.append(' ').append(value(c[2], numbers));
                if (c.length > 3) {
                    List<String> args = new ArrayList<>();
                    for (Object a : (Object[]) c[3]) args.add(value(a, numbers));
                    sb.append(' ').append(args);
                }
            }
            out.add(sb.toString());
        }
        return out;
    }

    private static String simple(String internalName) {
        return internalName.startsWith("[") ? internalName : internalName.substring(internalName.lastIndexOf('/') + 1);
    }

    private static String value(Object v, Map<Object, Integer> numbers) {
        if (v == null) return "null";
        if (v == RecordingProbe.VOID) return "void";
        if (v instanceof String) return "\"" + v + "\"";
        if (v instanceof Integer) return "Integer " + v;
        if (v instanceof Number || v instanceof Boolean || v instanceof Character) {
            return v.getClass().getSimpleName() + " " + v;
        }
        Integer n = numbers.get(v);
        if (n == null) numbers.put(v, n = numbers.size() + 1);
        String name = v.getClass().getName();
        return (v.getClass().isArray() ? v.getClass().getSimpleName() : name.substring(name.lastIndexOf('.') + 1)) + "#" + n;
    }

    /** Each site names the instruction it reports, at its original bytecode index and source line. */
    private static void checkSites(StructureDb db, List<Object[]> calls) throws Exception {
        for (Object[] c : calls) {
            String kind = (String) c[0];
            if (!kind.equals("put") && !kind.equals("put[]") && !kind.equals("new")) continue;
            StructureDb.Site site = db.site((Integer) c[1]);
            StructureDb.Method m = db.method(site.method);
            Listing code = Listing.of(classBytes(m.className)).get(m.name + m.desc);
            String op = code.opcodes.get(site.bci);
            String want = kind.equals("put") ? "putfield|putstatic" : kind.equals("put[]") ? "[a-z]astore"
                    : "new|newarray|anewarray|multianewarray";
            check(op != null && op.matches(want), "site " + site.id + " (" + kind + ") at bci " + site.bci
                    + " of " + m.name + ": " + op);
            Map.Entry<Integer, Integer> line = code.lines.floorEntry(site.bci);
            check(line != null && line.getValue() == site.line, "site " + site.id + " at line " + site.line
                    + ", the line table says " + line);
        }
    }

    /** The collector's sample program behaves at every level as it does without probes. */
    @Test
    void samplesBehaveAlike() throws Exception {
        String[] names = {"sample/Base", "sample/Shape", "sample/Tricky", "sample/Scenario"};
        String original = (String) Class.forName("sample.Scenario").getMethod("run").invoke(null);
        for (Instrumenter.Level level : Instrumenter.Level.values()) {
            Instrumenter instrumenter = new Instrumenter(StructureDb.open(dir.resolve("db-" + level.label())), level, PROBE);
            Map<String, byte[]> classes = new HashMap<>();
            for (String name : names) {
                Instrumenter.Result r = instrumenter.instrument(name, classBytes(name));
                check(r.declined == null, level + " " + name + ": " + r.declined);
                classes.put(name.replace('/', '.'), r.bytes);
            }
            ClassLoader probed = new ClassLoader(LevelTests.class.getClassLoader()) {
                @Override
                protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
                    synchronized (getClassLoadingLock(name)) {
                        byte[] b = classes.get(name);
                        if (b == null) return super.loadClass(name, resolve);
                        Class<?> c = findLoadedClass(name);
                        return c != null ? c : defineClass(name, b, 0, b.length);
                    }
                }
            };
            String traced = (String) probed.loadClass("sample.Scenario").getMethod("run").invoke(null);
            check(original.equals(traced), level + ": the same behaviour:\n" + original + "\n" + traced);
            check(!RecordingProbe.take().isEmpty(), level + ": the probes were called");
        }
    }

    /**
     * At every level, an instruction the probes never emit (a field or array write, a division,
     * a throw, a call) maps back to the index it had in the method as compiled: the index the
     * exception reports show. The last throw of an instrumented method is the probes' rethrow.
     */
    @Test
    void originalIndexes() throws Exception {
        Pattern kept = Pattern.compile("putfield|putstatic|getfield|[a-z]astore|idiv|ldiv|athrow|invokevirtual"
                + "|invokespecial|checkcast|arraylength|[a-z]aload|[a-z]return");
        for (Instrumenter.Level level : Instrumenter.Level.values()) {
            StructureDb db = StructureDb.open(dir.resolve("db-" + level.label()));
            Instrumenter instrumenter = new Instrumenter(db, level, PROBE);
            int checked = 0;
            for (String name : new String[] {"levels/Account", "levels/Account$Entry", "sample/Tricky", "demo/Parser"}) {
                byte[] bytes = classBytes(name);
                Instrumenter.Result r = instrumenter.instrument(name, bytes);
                check(r.declined == null, name + ": " + r.declined);
                Map<String, Listing> before = Listing.of(bytes);
                Map<String, Listing> after = Listing.of(r.bytes);
                for (int id : r.ids) {
                    StructureDb.Method m = db.method(id);
                    Listing was = before.get(m.name + m.desc);
                    Listing is = after.get(m.name + m.desc);
                    check(was != null && is != null, name + ": javap lists " + m.name + m.desc + ": " + before.keySet());
                    Map<String, List<Integer>> wasAt = was.byOpcode(kept);
                    Map<String, List<Integer>> isAt = is.byOpcode(kept);
                    for (Map.Entry<String, List<Integer>> e : wasAt.entrySet()) {
                        List<Integer> instrumented = isAt.get(e.getKey());
                        for (int k = 0; k < e.getValue().size(); k++) {
                            int back = m.originalBci(instrumented.get(k));
                            check(back == e.getValue().get(k), level + " " + name + "." + m.name + ": "
                                    + e.getKey() + " #" + k + " at " + instrumented.get(k) + " maps to " + back
                                    + ", was at " + e.getValue().get(k));
                            checked++;
                        }
                    }
                }
            }
            check(checked > 50, level + ": instructions checked: " + checked);
        }
    }

    /**
     * Fields and sites go to the database with the class: a second collector on it instruments the
     * same bytes to the same ids, new ones do not collide, and ids handed out for a class that
     * was then left alone are forgotten, since another collector may give them out.
     */
    @Test
    void sitesInTheDatabase() throws Exception {
        Path shared = dir.resolve("shared");
        StructureDb first = StructureDb.open(shared);
        StructureDb second = StructureDb.open(shared);
        byte[] account = classBytes("levels/Account");
        int[] ids = new Instrumenter(first, Instrumenter.Level.STATE, PROBE).instrument("levels/Account", account).ids;
        int sites = 0;
        while (first.site(sites + 1) != null) sites++;
        int fields = 0;
        while (first.field(fields + 1) != null) fields++;
        check(sites > 30 && fields == 6, "sites " + sites + ", fields " + fields);
        // Array sites carry the primitive array they store into, so that the trace shows the
        // elements as primitives; an aastore has none.
        List<String> arrays = new ArrayList<>();
        for (int i = 1; i <= sites; i++) {
            if (first.site(i).kind.equals(StructureDb.Site.ARRAY)) arrays.add(String.valueOf(first.site(i).className));
        }
        check(arrays.containsAll(List.of("[I", "[J", "[F", "[D", "[Z", "null")), "array sites: " + arrays);
        Instrumenter.Result again = new Instrumenter(second, Instrumenter.Level.STATE, PROBE).instrument("levels/Account", account);
        check(Arrays.equals(again.ids, ids), "the same methods");
        for (int i = 1; i <= sites; i++) check(describe(second.site(i)).equals(describe(first.site(i))), "site " + i);
        for (int i = 1; i <= fields; i++) check(describe(second.field(i)).equals(describe(first.field(i))), "field " + i);
        check(second.site(sites + 1) == null && second.field(fields + 1) == null, "nothing new for the same bytes");
        StructureDb.Field amount = null;
        new Instrumenter(second, Instrumenter.Level.STATE, PROBE).instrument("levels/Account$Entry",
                classBytes("levels/Account$Entry"));
        // The other collector's new ids are read when asked for.
        for (int i = fields + 1; second.field(i) != null; i++) {
            check(describe(first.field(i)).equals(describe(second.field(i))), "field " + i + " seen by the first");
            if (second.field(i).name.equals("amount")) amount = second.field(i);
        }
        check(amount != null && amount.className.equals("levels/Account$Entry") && !amount.isStatic
                && amount.desc.equals("J"), "Entry.amount: " + describe(amount));
        StructureDb.Field opened = null;
        for (int i = 1; i <= fields; i++) if (first.field(i).name.equals("opened")) opened = first.field(i);
        check(opened != null && opened.isStatic, "Account.opened is static");

        // Too large with its state probes: the method gets the value probes only, and the fields
        // and sites of the attempt are not kept.
        Instrumenter.Result huge = new Instrumenter(first, Instrumenter.Level.STATE, PROBE).instrument("big/Huge", huge());
        check(huge.declined == null, "big/Huge: " + huge.declined);
        List<String> called = new ArrayList<>();
        new ClassReader(huge.bytes).accept(new org.objectweb.asm.ClassVisitor(Opcodes.ASM9) {
            @Override
            public MethodVisitor visitMethod(int access, String name, String desc, String sig, String[] ex) {
                return !name.equals("fill") ? null : new MethodVisitor(Opcodes.ASM9) {
                    @Override
                    public void visitMethodInsn(int op, String owner, String mname, String mdesc, boolean itf) {
                        if (owner.equals(PROBE)) called.add(mname);
                    }
                };
            }
        }, 0);
        check(called.equals(List.of("enterValues", "exitValue", "exitThrowValue")), "fill's probes: " + called);
        StructureDb reread = StructureDb.open(shared);
        for (int i = 1; reread.field(i) != null; i++) {
            check(!reread.field(i).className.equals("big/Huge"), "a field of the attempt is kept: " + i);
        }
        new Instrumenter(second, Instrumenter.Level.STATE, PROBE).instrument("levels/Account", account);
        int last = 1;
        while (second.field(last + 1) != null) last++;
        Instrumenter.Result other = new Instrumenter(second, Instrumenter.Level.STATE, PROBE).instrument("levels/Other",
                renamed(account, "levels/Other"));
        check(other.declined == null, "levels/Other: " + other.declined);
        for (int i = last + 1; second.field(i) != null; i++) {
            check(describe(first.field(i)).equals(describe(second.field(i))), "field " + i + ": the first says "
                    + describe(first.field(i)) + ", the second " + describe(second.field(i)));
        }
        // Reopened, entries of a later kind skipped; a damaged one refused.
        java.nio.file.Files.writeString(shared.resolve(StructureDb.SITES_FILE), "X\tlater\n",
                java.nio.file.StandardOpenOption.APPEND);
        StructureDb third = StructureDb.open(shared);
        for (int i = 1; i <= sites; i++) check(describe(third.site(i)).equals(describe(first.site(i))), "reopened: site " + i);
        java.nio.file.Files.writeString(shared.resolve(StructureDb.SITES_FILE), "S\t1\tfield\n",
                java.nio.file.StandardOpenOption.APPEND);
        try {
            StructureDb.open(shared);
            throw new AssertionError("a damaged site entry is refused");
        } catch (java.io.IOException e) {
            check(e.getMessage().endsWith("sites.db: malformed entry: S\t1\tfield"), e.getMessage());
        }
    }

    private static String describe(StructureDb.Site s) {
        return s == null ? "none" : s.kind + " " + s.method + " " + s.bci + " " + s.line + " " + s.field + " " + s.className;
    }

    private static String describe(StructureDb.Field f) {
        return f == null ? "none" : f.className + "." + f.name + " " + f.desc + (f.isStatic ? " static" : "");
    }

    /** big/Huge: one method of 6000 field writes, which the state probes push past 64 KB, no others. */
    private static byte[] huge() {
        ClassWriter cw = new ClassWriter(ClassWriter.COMPUTE_MAXS);
        cw.visit(Opcodes.V17, Opcodes.ACC_PUBLIC, "big/Huge", null, "java/lang/Object", null);
        cw.visitField(0, "f", "I", null, null);
        MethodVisitor mv = cw.visitMethod(Opcodes.ACC_PUBLIC, "fill", "()V", null, null);
        mv.visitCode();
        for (int i = 0; i < 6000; i++) {
            mv.visitVarInsn(Opcodes.ALOAD, 0);
            mv.visitInsn(Opcodes.ICONST_1);
            mv.visitFieldInsn(Opcodes.PUTFIELD, "big/Huge", "f", "I");
        }
        mv.visitInsn(Opcodes.RETURN);
        mv.visitMaxs(0, 0);
        mv.visitEnd();
        cw.visitEnd();
        return cw.toByteArray();
    }

    /** The class under another name, its own references included. */
    private static byte[] renamed(byte[] bytes, String name) {
        ClassReader reader = new ClassReader(bytes);
        ClassWriter writer = new ClassWriter(0);
        String from = reader.getClassName();
        reader.accept(new org.objectweb.asm.commons.ClassRemapper(writer,
                new org.objectweb.asm.commons.SimpleRemapper(Opcodes.ASM9, from, name)), 0);
        return writer.toByteArray();
    }

    /**
     * A class of version 49 has no stack map frames, and the types on its stack are not known
     * past a jump: its probes still verify; the creation of an object is not reported there.
     */
    @Test
    void classWithoutFrames() throws Exception {
        for (Instrumenter.Level level : Instrumenter.Level.values()) {
            StructureDb db = StructureDb.open(dir.resolve("db-" + level.label()));
            Instrumenter.Result r = new Instrumenter(db, level, PROBE).instrument("legacy/Old", legacyClass());
            check(r.declined == null && (new ClassReader(r.bytes).readShort(6) & 0xFFFF) == 49, level + ": version kept");
            Class<?> old = new ClassLoader(LevelTests.class.getClassLoader()) {
                @Override
                protected Class<?> findClass(String name) throws ClassNotFoundException {
                    if (!name.equals("legacy.Old")) throw new ClassNotFoundException(name);
                    return defineClass(name, r.bytes, 0, r.bytes.length);
                }
            }.loadClass("legacy.Old");
            Method twice = old.getMethod("twice", int.class);
            check((Integer) twice.invoke(null, 21) == 42, level + ": Old.twice(21) is 42");
            List<String> shown = render(db, RecordingProbe.take(), null);
            List<String> expected = level == Instrumenter.Level.CALLS ? List.of("enter Old.twice", "exit Old.twice")
                    : level == Instrumenter.Level.VALUES
                    ? List.of("enter Old.twice null [Integer 21]", "exit Old.twice Integer 42")
                    : List.of("enter Old.twice null [Integer 21]", "new [I int[]#1", "put Old.seen null int[]#1",
                            "put[] int[]#1 0 Integer 21", "exit Old.twice Integer 42");
            check(shown.equals(expected), level + ":\n  got      " + shown + "\n  expected " + expected);
            try {
                twice.invoke(null, -1);
                throw new AssertionError("Old.twice(-1) throws");
            } catch (InvocationTargetException e) {
                check(e.getCause() instanceof IllegalArgumentException, "its own exception: " + e.getCause());
            }
            shown = render(db, RecordingProbe.take(), null);
            expected = level == Instrumenter.Level.CALLS ? List.of("enter Old.twice", "exitThrow Old.twice")
                    : List.of("enter Old.twice null [Integer -1]", "exitThrow Old.twice IllegalArgumentException#1");
            check(shown.equals(expected), level + ":\n  got      " + shown + "\n  expected " + expected);
        }
    }

    /** legacy/Old, version 49: static int[] seen; static int twice(int x), throwing for negative x. */
    static byte[] legacyClass() {
        ClassWriter cw = new ClassWriter(ClassWriter.COMPUTE_MAXS);
        cw.visit(Opcodes.V1_5, Opcodes.ACC_PUBLIC, "legacy/Old", null, "java/lang/Object", null);
        cw.visitField(Opcodes.ACC_STATIC, "seen", "[I", null, null);
        MethodVisitor mv = cw.visitMethod(Opcodes.ACC_PUBLIC | Opcodes.ACC_STATIC, "twice", "(I)I", null, null);
        mv.visitCode();
        org.objectweb.asm.Label ok = new org.objectweb.asm.Label();
        mv.visitVarInsn(Opcodes.ILOAD, 0);
        mv.visitJumpInsn(Opcodes.IFGE, ok);
        mv.visitTypeInsn(Opcodes.NEW, "java/lang/IllegalArgumentException");
        mv.visitInsn(Opcodes.DUP);
        mv.visitMethodInsn(Opcodes.INVOKESPECIAL, "java/lang/IllegalArgumentException", "<init>", "()V", false);
        mv.visitInsn(Opcodes.ATHROW);
        mv.visitLabel(ok);
        mv.visitInsn(Opcodes.ICONST_1);
        mv.visitIntInsn(Opcodes.NEWARRAY, Opcodes.T_INT);
        mv.visitFieldInsn(Opcodes.PUTSTATIC, "legacy/Old", "seen", "[I");
        mv.visitFieldInsn(Opcodes.GETSTATIC, "legacy/Old", "seen", "[I");
        mv.visitInsn(Opcodes.ICONST_0);
        mv.visitVarInsn(Opcodes.ILOAD, 0);
        mv.visitInsn(Opcodes.IASTORE);
        mv.visitVarInsn(Opcodes.ILOAD, 0);
        mv.visitInsn(Opcodes.ICONST_2);
        mv.visitInsn(Opcodes.IMUL);
        mv.visitInsn(Opcodes.IRETURN);
        mv.visitMaxs(0, 0);
        mv.visitEnd();
        cw.visitEnd();
        return cw.toByteArray();
    }

    /** A method's instructions (bci -> opcode) and line table (start bci -> line), as javap prints them. */
    static final class Listing {
        final TreeMap<Integer, String> opcodes = new TreeMap<>();
        final TreeMap<Integer, Integer> lines = new TreeMap<>();

        Map<String, List<Integer>> byOpcode(Pattern which) {
            Map<String, List<Integer>> at = new HashMap<>();
            for (Map.Entry<Integer, String> e : opcodes.entrySet()) {
                if (which.matcher(e.getValue()).matches()) at.computeIfAbsent(e.getValue(), k -> new ArrayList<>()).add(e.getKey());
            }
            return at;
        }

        static Map<String, Listing> of(byte[] bytes) throws Exception {
            Path file = java.nio.file.Files.createTempFile("zev-listing", ".class");
            java.nio.file.Files.write(file, bytes);
            java.util.spi.ToolProvider javap = java.util.spi.ToolProvider.findFirst("javap").orElseThrow();
            java.io.StringWriter text = new java.io.StringWriter();
            java.io.PrintWriter pw = new java.io.PrintWriter(text);
            check(javap.run(pw, pw, "-c", "-l", "-p", "-s", file.toString()) == 0, "javap:\n" + text);
            java.nio.file.Files.delete(file);
            Map<String, Listing> methods = new HashMap<>();
            Pattern header = Pattern.compile("^  (?:\\S.*? )?([\\w$.<>]+)\\(.*\\).*;$|^  static \\{\\};$");
            Pattern insn = Pattern.compile("^ +(\\d+): ([a-z_0-9]+)");
            Pattern lineEntry = Pattern.compile("^ +line (\\d+): (\\d+)$");
            String name = null;
            Listing current = null;
            String className = new ClassReader(bytes).getClassName().replace('/', '.');
            for (String l : text.toString().split("\n")) {
                Matcher h = header.matcher(l);
                if (h.matches()) {
                    name = h.group(1) == null ? "<clinit>" : h.group(1).equals(className) ? "<init>" : h.group(1);
                    continue;
                }
                if (name != null && l.trim().startsWith("descriptor: ")) {
                    current = new Listing();
                    methods.put(name + l.trim().substring("descriptor: ".length()), current);
                    name = null;
                    continue;
                }
                if (current == null) continue;
                Matcher i = insn.matcher(l);
                if (i.find()) current.opcodes.put(Integer.parseInt(i.group(1)), i.group(2));
                Matcher le = lineEntry.matcher(l);
                if (le.matches()) current.lines.put(Integer.parseInt(le.group(2)), Integer.parseInt(le.group(1)));
            }
            return methods;
        }
    }
}
