import java.lang.reflect.Constructor;
import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.util.Arrays;
import java.util.HashSet;
import java.util.Random;
import java.util.Set;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * The parts of the runtime's recording that a real VM's run does not drive to their edges
 * (zev-runtime.jar on the boot class path, no agent): the ring of described ids, the runtime's own
 * ids over many objects, the event lengths the lost count is taken with, texts cut at the
 * length field, and the stack a thread sends after it lost events.
 */
public final class RecordingPartsTest {
    private RecordingPartsTest() {}

    static final long OWN = 1L << 62;

    static void check(boolean condition, String what) {
        if (!condition) throw new AssertionError(what);
    }

    static Method method(String cls, String name, Class<?>... params) throws Exception {
        Method m = Class.forName("java.zev." + cls).getDeclaredMethod(name, params);
        m.setAccessible(true);
        return m;
    }

    static Object field(Object owner, String cls, String name) throws Exception {
        Field f = Class.forName("java.zev." + cls).getDeclaredField(name);
        f.setAccessible(true);
        return f.get(owner);
    }

    public static void main(String[] args) throws Exception {
        describedIds();
        ownIds();
        recentIds();
        eventLengths();
        longTexts();
        stackAfterLoss();
        System.out.println("ok: recording parts");
    }

    // A text past the u16 length field is cut at a character: a sequence the bound falls in goes
    // whole, one that ends at the bound stays.
    static void longTexts() throws Exception {
        Method utf = method("ThreadBuffer", "utf", String.class);
        Object[][] cases = {
            {65534, "\u20AC", 65534},        // 3 bytes, two past the bound
            {65533, "\u20AC", 65533},        // 3 bytes, one past
            {65532, "\u20AC", 65535},        // ends at the bound
            {65533, "\uD83D\uDE00", 65533},  // 4 bytes
            {65534, "\u00E9", 65534},        // 2 bytes
        };
        for (Object[] c : cases) {
            StringBuilder sb = new StringBuilder();
            for (int i = 0; i < (Integer) c[0]; i++) sb.append('a');
            String text = sb.append(c[1]).append("zz").toString();
            byte[] cut = (byte[]) utf.invoke(null, text);
            byte[] whole = text.getBytes("UTF-8");
            check(cut.length == (Integer) c[2], c[0] + " then " + c[1] + ": " + cut.length + " bytes");
            check(Arrays.equals(cut, Arrays.copyOf(whole, cut.length)), c[0] + " then " + c[1] + ": the text's first bytes");
        }
    }

    // Forgetting is allowed (the object is described again); saying "described" of an id that
    // never was is not: its description would never be sent.
    static void describedIds() throws Exception {
        Method has = method("Described", "has", long.class);
        Method add = method("Described", "add", long.class);
        long slots = (Integer) field(null, "Described", "SLOTS");
        long block = 1L << 16;
        long far = 1 + slots * block;  // the same slot as id 1, a newer block
        Object[][] steps = {
            // id to add (0: none), then ids and whether each is described
            {1L, new long[] {1}, new long[] {2, 1 | OWN, 1 + block}},
            {1 | OWN, new long[] {1, 1 | OWN}, new long[] {2 | OWN}},
            {far, new long[] {far}, new long[] {1, far + 1}},
            {1L, new long[] {far}, new long[] {1}},  // an older block does not push out a newer one
        };
        for (Object[] s : steps) {
            add.invoke(null, (Long) s[0]);
            for (long id : (long[]) s[1]) check((Boolean) has.invoke(null, id), "described: " + id);
            for (long id : (long[]) s[2]) check(!(Boolean) has.invoke(null, id), "not described: " + id);
        }
        Random random = new Random(15);
        Set<Long> added = new HashSet<Long>();
        long span = 4 * slots * block;
        for (int i = 0; i < 200000; i++) {
            long id = 1 + (long) (random.nextDouble() * span);
            if ((i & 1) == 1) id |= OWN;
            add.invoke(null, id);
            added.add(id);
        }
        for (int i = 0; i < 200000; i++) {
            long id = 1 + (long) (random.nextDouble() * span);
            if ((i & 1) == 1) id |= OWN;
            if (!added.contains(id)) check(!(Boolean) has.invoke(null, id), "never added, yet described: " + id);
        }
    }

    // Distinct live objects, distinct ids, however their identity hashes collide; the same object,
    // the same id. Without an agent every object goes under the runtime's own ids.
    static void ownIds() throws Exception {
        Method of = method("ObjectIds", "of", Object.class);
        Method own = method("OwnIds", "of", Object.class);
        Object[] objects = new Object[300000];
        long[] ids = new long[objects.length];
        for (int i = 0; i < objects.length; i++) {
            objects[i] = i % 2 == 0 ? new Object() : new Hostile();
            ids[i] = (Long) of.invoke(null, objects[i]);
            check((ids[i] & OWN) != 0, "an own id has bit 62: " + ids[i]);
        }
        for (int i = 0; i < objects.length; i++) {
            check((Long) own.invoke(null, objects[i]) == ids[i], "stable for object " + i);
        }
        long[] sorted = ids.clone();
        Arrays.sort(sorted);
        for (int i = 1; i < sorted.length; i++) check(sorted[i] != sorted[i - 1], "one id twice: " + sorted[i]);
        check((Long) of.invoke(null, (Object) null) == 0, "null is 0");
        check(Hostile.calls == 0, "identity only: no hashCode or equals of the program");
    }

    // A thread's table of recent objects: each object its own id (ObjectIds' answer) across
    // evictions, under identity-hash collisions, equal but distinct strings and objects that only
    // claim to be equal, while the sender empties the table at any moment; and an object the
    // program has dropped is not kept alive once the sender has emptied the table.
    static void recentIds() throws Exception {
        Constructor<?> make = Class.forName("java.zev.ThreadBuffer").getDeclaredConstructor(int.class,
                String.class, Thread.class);
        make.setAccessible(true);
        final Object b = make.newInstance(2, "recent", null);
        final Method described = method("ThreadBuffer", "described", Object.class, Class.class);
        final Method forget = method("ThreadBuffer", "forgetRecent");
        Method of = method("ObjectIds", "of", Object.class);
        Object[] objects = new Object[3000];
        for (int i = 0; i < objects.length; i++) {
            objects[i] = i % 3 == 0 ? new Object() : i % 3 == 1 ? new Hostile() : new String("same");
        }
        final AtomicBoolean stop = new AtomicBoolean();
        Thread sender = new Thread() {
            @Override
            public void run() {
                try {
                    while (!stop.get()) forget.invoke(b);
                } catch (Exception e) {
                    throw new AssertionError(e);
                }
            }
        };
        sender.start();
        Random random = new Random(16);
        Set<Long> distinct = new HashSet<Long>();
        try {
            for (int pass = 0; pass < 20; pass++) {
                for (int k = 0; k < objects.length; k++) {
                    // Runs of the same few objects (hits) between random ones (evictions).
                    int i = k % 4 == 0 ? random.nextInt(objects.length) : random.nextInt(8);
                    long id = (Long) described.invoke(b, objects[i], objects[i].getClass());
                    check(id == (Long) of.invoke(null, objects[i]), "object " + i + " under its own id");
                    if (pass == 0) distinct.add(id);
                }
            }
        } finally {
            stop.set(true);
            sender.join();
        }
        for (Object o : objects) distinct.add((Long) of.invoke(null, o));
        check(distinct.size() == objects.length, "one id per object: " + distinct.size());
        check(Hostile.calls == 0, "identity only in the table too");

        // Dropped objects, and new ones that may take their place in the heap.
        Object kept = new Object();
        long keptId = (Long) described.invoke(b, kept, Object.class);
        for (int round = 0; round < 20; round++) {
            for (int i = 0; i < 500; i++) {
                Object o = new Object();
                long id = (Long) described.invoke(b, o, Object.class);
                check(id == (Long) of.invoke(null, o) && id != keptId, "a new object's own id");
            }
            System.gc();
        }
        check((Long) described.invoke(b, kept, Object.class) == keptId, "a live object keeps its id");

        java.lang.ref.WeakReference<Object> dropped = remembered(b, described);
        forget.invoke(b);
        for (int i = 0; i < 50 && dropped.get() != null; i++) {
            System.gc();
            Thread.sleep(10);
        }
        check(dropped.get() == null, "the emptied table keeps no object alive");
        // The buffer itself stays reachable up to here: a collected buffer would drop its table.
        check((Long) described.invoke(b, kept, Object.class) == keptId, "the buffer still works");
    }

    // An object recorded once and then dropped by the program (a method of its own, so that no
    // local of the caller holds it).
    static java.lang.ref.WeakReference<Object> remembered(Object buffer, Method described) throws Exception {
        Object o = new Object();
        described.invoke(buffer, o, Object.class);
        return new java.lang.ref.WeakReference<Object>(o);
    }

    static final class Hostile {
        static int calls;

        @Override
        public int hashCode() {
            calls++;
            return 0;
        }

        @Override
        public boolean equals(Object o) {
            calls++;
            return true;
        }
    }

    // Each kind of event, and how many of them the lost count finds in the bytes (descriptions
    // are not events), whole and cut short.
    static void eventLengths() throws Exception {
        Constructor<?> make = Class.forName("java.zev.ThreadBuffer").getDeclaredConstructor(int.class,
                String.class, Thread.class);
        make.setAccessible(true);
        Object b = make.newInstance(1, "t", null);
        Method event = method("ThreadBuffer", "event", byte.class, int.class, long.class);
        Method enterValues = method("ThreadBuffer", "enterValues", int.class, long.class, Object.class,
                Object[].class);
        Method oneValue = method("ThreadBuffer", "oneValue", byte.class, int.class, long.class, Object.class);
        Method fieldWrite = method("ThreadBuffer", "fieldWrite", int.class, long.class, Object.class,
                Object.class);
        Method arrayWrite = method("ThreadBuffer", "arrayWrite", int.class, long.class, Object.class,
                int.class, Object.class);
        Method exception = method("ThreadBuffer", "exception", long.class, String.class, String.class,
                String.class, int.class, String.class, String.class, long.class);
        Method events = method("Sender", "events", byte[].class, int.class, int.class);
        Object none = field(null, "Probe", "VOID");

        // Each call writes one event (after the descriptions it needs); where each one ends.
        java.util.List<Integer> ends = new java.util.ArrayList<Integer>();
        event.invoke(b, (byte) 1, 7, 1L);
        ends.add(written(b).length);
        // A receiver, then every tag of a box, a string and an array (both described), and null.
        enterValues.invoke(b, 7, 2L, new Object(), new Object[] {true, (byte) 1, 'c', (short) 2, 3, 4L, 5f,
            6d, "s", new int[2], null});
        ends.add(written(b).length);
        oneValue.invoke(b, (byte) 6, 7, 3L, none);
        ends.add(written(b).length);
        oneValue.invoke(b, (byte) 7, 7, 4L, new IllegalStateException());
        ends.add(written(b).length);
        oneValue.invoke(b, (byte) 10, 8, 5L, new Object());
        ends.add(written(b).length);
        fieldWrite.invoke(b, 9, 6L, null, "s");
        ends.add(written(b).length);
        arrayWrite.invoke(b, 10, 7L, new long[1], 0, 1L);
        ends.add(written(b).length);
        exception.invoke(b, 8L, "m", "()V", "LC;", 3, "java.lang.Error", "message", 12L);
        ends.add(written(b).length);
        event.invoke(b, (byte) 2, 7, 9L);
        ends.add(written(b).length);

        byte[] bytes = written(b);
        check(bytes[13] == 11, "a description follows the first event");
        // Every cut, inside an event, a description or a text, counts the events before it.
        for (int length = 0; length <= bytes.length; length++) {
            long whole = 0;
            for (int end : ends) whole += end <= length ? 1 : 0;
            long got = (Long) events.invoke(null, bytes, 0, length);
            check(got == whole, "cut after " + length + " bytes: " + whole + " events, counted " + got);
        }
    }

    // A thread that lost events (its buffers full) sends its stack before its next event, so that
    // the collector can end the calls whose exits were lost; while there is no room for the stack,
    // the events wait for it, lost too, and no stack is sent before any loss.
    static void stackAfterLoss() throws Exception {
        Constructor<?> make = Class.forName("java.zev.ThreadBuffer").getDeclaredConstructor(int.class,
                String.class, Thread.class);
        make.setAccessible(true);
        Object b = make.newInstance(3, "lossy", null);
        Method event = method("ThreadBuffer", "event", byte.class, int.class, long.class);
        Method count = method("Lost", "count", int.class);
        Field full = Class.forName("java.zev.Sender").getDeclaredField("full");
        full.setAccessible(true);
        long lostBefore = (Long) count.invoke(null, 0);
        event.invoke(b, (byte) 1, 7, 1L);
        event.invoke(b, (byte) 1, 8, 2L);
        int kept = written(b).length;
        check(kept == 26, "two events, no stack: " + kept);
        full.setBoolean(null, true);
        try {
            // The buffers are full: the events go into the chunk at hand until it has no room.
            for (int i = 0; written(b).length > kept || i == 0; i++) {
                check(i < 100, "the chunk at hand fills");
                kept = written(b).length;
                event.invoke(b, (byte) 1, 8, 3L + i);
            }
            long lost = (Long) count.invoke(null, 0) - lostBefore;
            check(lost == 1, "one event lost: " + lost);
            event.invoke(b, (byte) 2, 7, 100L);
            check(written(b).length == kept, "nothing written while full");
            check((Long) count.invoke(null, 0) - lostBefore == 2, "the next one lost too");
        } finally {
            full.setBoolean(null, false);
        }
        event.invoke(b, (byte) 1, 9, 200L);
        event.invoke(b, (byte) 2, 9, 201L);
        byte[] bytes = written(b);
        check(bytes[kept] == 13, "the stack first, then the event: kind " + bytes[kept]);
        String stack = new String(bytes, kept, bytes.length - kept - 26, "UTF-8");
        check(stack.contains("RecordingPartsTest") && stack.contains("main") && !stack.contains("stackAfterLoss"),
                "the thread's frames outside the JDK and the runtime, less the one being entered: " + stack);
        check(bytes[bytes.length - 26] == 1 && bytes[bytes.length - 13] == 2, "the events after it, no second stack");
    }

    // The thread's chunks in order (no event spans two).
    static byte[] written(Object buffer) throws Exception {
        java.io.ByteArrayOutputStream all = new java.io.ByteArrayOutputStream();
        for (Object c = field(buffer, "ThreadBuffer", "head"); c != null; c = field(c, "Chunk", "next")) {
            all.write((byte[]) field(c, "Chunk", "bytes"), 0, (Integer) field(c, "Chunk", "length"));
        }
        return all.toByteArray();
    }
}
