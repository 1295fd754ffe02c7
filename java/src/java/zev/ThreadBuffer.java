package java.zev;

import java.nio.charset.Charset;

/**
 * One VM thread's events in wire form, in a chain of chunks: the first small, the later ones
 * larger, so that a short thread holds little. Written by its thread alone, without a lock; the
 * sender reads what is published and recycles the chunks the thread has left behind.
 */
final class ThreadBuffer {
    private static final Charset UTF8 = Charset.forName("UTF-8");

    static final int FIRST = 256;
    static final int LARGEST = 32 * 1024;

    final int thread;
    final String threadName;
    // Held weakly: an ended thread that the sender has not reached yet (it waits on a slow
    // collector) keeps its buffer alive, not its stack, its task and what they refer to. Null for
    // the stand-in of the runtime's own threads.
    final java.lang.ref.WeakReference<Thread> owner;
    final int ownerHash;
    // Sender only, under its lock: the next buffer of the same bucket of the sender's table.
    ThreadBuffer nextHeld;
    // Set while the runtime works on this thread: whatever it calls is not traced again.
    boolean busy;
    private Chunk chunk;
    private int at;
    // The first chunk, once there is one: where the sender starts.
    volatile Chunk head;
    // Sender only: the oldest chunk it has not recycled yet.
    Chunk cursor;

    ThreadBuffer(int thread, String threadName, Thread owner) {
        this.thread = thread;
        this.threadName = threadName;
        this.owner = owner == null ? null : new java.lang.ref.WeakReference<Thread>(owner);
        this.ownerHash = owner == null ? 0 : System.identityHashCode(owner);
        // A thread's first events have no calls of before an overflow to end.
        overflowsSeen = Probe.overflows;
    }

    /** Whether the thread has ended: a thread the heap let go of ended too. */
    boolean ownerEnded() {
        Thread t = owner == null ? null : owner.get();
        return t == null || !t.isAlive();
    }

    void event(byte kind, int id, long nanos) {
        if (overflowsSeen != Probe.overflows && !resync(kind)) return;
        Chunk c = chunk;
        int p = at;
        if (c == null || p + 13 > c.bytes.length) {
            c = next(13);
            if (c == null) return;
            p = 0;
        }
        byte[] b = c.bytes;
        b[p] = kind;
        putInt(b, p + 1, id);
        putInt(b, p + 5, (int) (nanos >>> 32));
        putInt(b, p + 9, (int) nanos);
        at = p + 13;
        c.publish(p + 13);
    }

    void exception(long nanos, String methodName, String methodSig, String classSig, int location,
            String exceptionClass, String message, long objectId) {
        if (overflowsSeen != Probe.overflows && !resync(TraceFormat.EXCEPTION)) return;
        byte[][] texts = {utf(methodName), utf(methodSig), utf(classSig), utf(exceptionClass),
                utf(message)};
        int size = 1 + 8 + 4 + 8;
        for (byte[] t : texts) size += 2 + t.length;
        Chunk c = chunk;
        int p = at;
        if (c == null || p + size > c.bytes.length) {
            c = next(size);
            if (c == null) return;
            p = 0;
        }
        byte[] b = c.bytes;
        b[p++] = TraceFormat.EXCEPTION;
        putInt(b, p, (int) (nanos >>> 32));
        putInt(b, p + 4, (int) nanos);
        p += 8;
        p = putUtf(b, p, texts[0]);
        p = putUtf(b, p, texts[1]);
        p = putUtf(b, p, texts[2]);
        putInt(b, p, location);
        p += 4;
        p = putUtf(b, p, texts[3]);
        p = putUtf(b, p, texts[4]);
        putInt(b, p, (int) (objectId >>> 32));
        putInt(b, p + 4, (int) objectId);
        p += 8;
        at = p;
        c.publish(p);
    }

    // The exceptions this thread's probes reported last, held weakly: they may be long gone when
    // the next one comes. More than one, for an exception that comes back after another one made
    // from it: the InvocationTargetException that Method.invoke wraps it in, caught by a traced
    // caller that throws the wrapped one again (as test frameworks do).
    static final int REMEMBERED = 8;
    private java.lang.ref.WeakReference<?>[] lastReported;
    private int nextReported;

    boolean reportedLately(Throwable t) {
        java.lang.ref.WeakReference<?>[] last = lastReported;
        if (last == null) return false;
        for (java.lang.ref.WeakReference<?> r : last) {
            if (r != null && r.get() == t) return true;
        }
        return false;
    }

    void reported(Throwable t) {
        if (lastReported == null) lastReported = new java.lang.ref.WeakReference<?>[REMEMBERED];
        lastReported[nextReported] = new java.lang.ref.WeakReference<Throwable>(t);
        nextReported = (nextReported + 1) % REMEMBERED;
    }

    void thrown(int method, long nanos, int bci, long objectId, String exceptionClass, String message,
            String originClass, String originMethod, int originLine) {
        byte[][] texts = {utf(exceptionClass), utf(message), utf(originClass), utf(originMethod)};
        int size = 13 + 4 + 8 + 4;
        for (byte[] t : texts) size += 2 + t.length;
        int p = reserve(size);
        if (p < 0) return;
        byte[] b = chunk.bytes;
        p = head(b, p, TraceFormat.THROWN, method, nanos);
        putInt(b, p, bci);
        putInt(b, p + 4, (int) (objectId >>> 32));
        putInt(b, p + 8, (int) objectId);
        p += 12;
        for (byte[] t : texts) p = putUtf(b, p, t);
        putInt(b, p, originLine);
        commit(p + 4);
    }

    // The values of the event being written, classified once before it is sized: a tag each and
    // its payload (the raw bits, or the object id), so that nothing of the program is read twice
    // and no object is held past the event. Grown on demand, kept for the thread's life.
    private byte[] tags;
    private long[] payloads;

    void enterValues(int method, long nanos, Object receiver, Object[] args) {
        if (overflowsSeen != Probe.overflows && !resync(TraceFormat.ENTER_VALUES)) return;
        int n = args == null ? 0 : Math.min(args.length, 255);
        slots(n + 1);
        int size = classify(0, receiver);
        if (size < 0) return;
        size += 14;
        for (int i = 0; i < n; i++) {
            int s = classify(i + 1, args[i]);
            if (s < 0) return;
            size += s;
        }
        int p = reserve(size);
        if (p < 0) return;
        byte[] b = chunk.bytes;
        p = head(b, p, TraceFormat.ENTER_VALUES, method, nanos);
        p = put(b, p, 0);
        b[p++] = (byte) n;
        for (int i = 0; i < n; i++) p = put(b, p, i + 1);
        commit(p);
    }

    /** EXIT_VALUE, EXIT_THROW_VALUE and NEW: an id (method or site), the time and one value. */
    void oneValue(byte kind, int id, long nanos, Object value) {
        if (overflowsSeen != Probe.overflows && !resync(kind)) return;
        slots(1);
        int s = classify(0, value);
        if (s < 0) return;
        int p = reserve(13 + s);
        if (p < 0) return;
        byte[] b = chunk.bytes;
        p = head(b, p, kind, id, nanos);
        p = put(b, p, 0);
        commit(p);
    }

    void fieldWrite(int site, long nanos, Object target, Object value) {
        if (overflowsSeen != Probe.overflows && !resync(TraceFormat.FIELD_WRITE)) return;
        slots(2);
        int s0 = classify(0, target);
        if (s0 < 0) return;
        int s1 = classify(1, value);
        if (s1 < 0) return;
        int p = reserve(13 + s0 + s1);
        if (p < 0) return;
        byte[] b = chunk.bytes;
        p = head(b, p, TraceFormat.FIELD_WRITE, site, nanos);
        p = put(b, p, 0);
        p = put(b, p, 1);
        commit(p);
    }

    void arrayWrite(int site, long nanos, Object array, int index, Object value) {
        if (overflowsSeen != Probe.overflows && !resync(TraceFormat.ARRAY_WRITE)) return;
        slots(2);
        int s0 = classify(0, array);
        if (s0 < 0) return;
        int s1 = classify(1, value);
        if (s1 < 0) return;
        int p = reserve(17 + s0 + s1);
        if (p < 0) return;
        byte[] b = chunk.bytes;
        p = head(b, p, TraceFormat.ARRAY_WRITE, site, nanos);
        p = put(b, p, 0);
        putInt(b, p, index);
        p = put(b, p + 4, 1);
        commit(p);
    }

    // Probe.overflows when this thread's stack was last sent. While a stack is too deep to be seen
    // whole: the calls entered less those left since the last try and how far that must fall
    // before the next, the events since the last try and how many make the next one anyway.
    int overflowsSeen;
    private int opened;
    private int retryBelow = Integer.MAX_VALUE;
    private int waited;
    private int retryAfter;

    /** A stack trace at least this long may have lost its outer frames. */
    static final int STACK_SEEN_WHOLE = 1000;
    /**
     * overflowsSeen once the thread lost an event: a value Probe.overflows does not take (it would
     * have to wrap), so that the next event sends the stack as after an overflow, at no cost to
     * the events' own check.
     */
    private static final int STACK_DUE = Integer.MIN_VALUE;

    /**
     * One of this thread's events found no room and is counted lost. An exit or entry among them
     * would leave the collector's open calls wrong: the thread's stack goes with its next event.
     */
    private void lost() {
        Lost.add(Lost.BACKLOG, 1);
        overflowsSeen = STACK_DUE;
    }

    /**
     * After a stack overflow, on any thread, or a loss on this one: the exits of the calls it cut
     * short may be missing, and the stack as it is now lets the collector end the calls that are
     * no longer open. Sent as a STACK event before the event of kind being written: the frames
     * outside the JDK and the runtime, innermost first, for an entry without the frame of the
     * method being entered. A stack too deep to be seen whole is taken again once 256 calls have
     * been left, or after a number of events that doubles with each try. Returns whether the
     * event may be written: after a loss, the events that find no room for the stack before them
     * are lost too, rather than sent without it (and no stack is taken while the buffers are full).
     */
    private boolean resync(byte kind) {
        int overflows = Probe.overflows;
        boolean afterLoss = overflowsSeen == STACK_DUE;
        boolean entering = kind == TraceFormat.ENTER || kind == TraceFormat.ENTER_VALUES;
        if (entering) opened++;
        else if (kind == TraceFormat.EXIT || kind == TraceFormat.EXIT_THROW || kind == TraceFormat.EXIT_VALUE
                || kind == TraceFormat.EXIT_THROW_VALUE) opened--;
        if (afterLoss && Sender.full) {
            Lost.add(Lost.BACKLOG, 1);
            return false;
        }
        if (opened >= retryBelow && ++waited < retryAfter) return true;
        try {
            StackTraceElement[] frames = new Throwable().getStackTrace();
            int sent = frames.length < STACK_SEEN_WHOLE ? stack(frames, entering) : 0;
            if (sent > 0) {
                overflowsSeen = overflows;
                opened = 0;
                retryBelow = Integer.MAX_VALUE;
                retryAfter = 0;
                return true;
            }
            if (sent < 0 && afterLoss) {
                Lost.add(Lost.BACKLOG, 1);
                return false;
            }
        } catch (Throwable t) {
            // Still no stack (or heap) to look with: a later event tries again.
        }
        retryBelow = opened - 256;
        waited = 0;
        retryAfter = retryAfter == 0 ? 64 : Math.min(retryAfter * 2, 1 << 24);
        return true;
    }

    /** 1 once the stack is written; 0 if it is too large to be; -1 if it found no room. */
    private int stack(StackTraceElement[] frames, boolean entering) {
        byte[][] names = new byte[frames.length * 2][];
        int n = 0;
        int size = 3;
        boolean skip = entering;
        for (StackTraceElement f : frames) {
            String c = f.getClassName();
            if (c.startsWith("java.") || c.startsWith("javax.") || c.startsWith("jdk.") || c.startsWith("sun.")
                    || c.startsWith("com.sun.")) {
                continue;
            }
            if (skip) {
                skip = false;
                continue;
            }
            names[n] = utf(c);
            names[n + 1] = utf(f.getMethodName());
            size += 4 + names[n].length + names[n + 1].length;
            n += 2;
        }
        if (size > LARGEST) return 0;
        int p = reserveQuietly(size);
        if (p < 0) return -1;
        byte[] b = chunk.bytes;
        b[p] = TraceFormat.STACK;
        b[p + 1] = (byte) ((n / 2) >>> 8);
        b[p + 2] = (byte) (n / 2);
        p += 3;
        for (int i = 0; i < n; i++) p = putUtf(b, p, names[i]);
        commit(p);
        return 1;
    }

    // The ids of objects this thread recorded lately, by identity hash: a hit spares the agent's
    // call (a JNI call and the VM's shared tag table). An object goes in once described. The
    // references are strong, so the sender empties the table every round: an object outlives its
    // last use by the program by a round at most. Only the owner puts an object in, after its id;
    // the sender only empties slots, so the owner that finds its object finds that object's id.
    static final int RECENT = 64;
    private Object[] recent;
    private long[] recentIds;

    /**
     * The id of v (not null, of class c), described first if it is new to the trace; 0 when the
     * description found no room.
     */
    long described(Object v, Class<?> c) {
        int slot = System.identityHashCode(v) & (RECENT - 1);
        Object[] keys = recent;
        if (keys != null && keys[slot] == v) return recentIds[slot];
        long id = ObjectIds.of(v);
        if (!Described.has(id) && !describe(id, v, c)) return 0;
        if (keys == null) {
            long[] ids = new long[RECENT];
            keys = new Object[RECENT];
            recentIds = ids;
            recent = keys;
        }
        recentIds[slot] = id;
        keys[slot] = v;
        return id;
    }

    /** Sender only: lets go of the recent objects. */
    void forgetRecent() {
        Object[] keys = recent;
        if (keys != null) java.util.Arrays.fill(keys, null);
    }

    private void slots(int n) {
        if (tags != null && tags.length >= n) return;
        int size = Math.max(n, tags == null ? 4 : Math.min(256, tags.length * 2));
        long[] grownPayloads = new long[size];
        tags = new byte[size];
        payloads = grownPayloads;
    }

    /**
     * Tags value for slot and returns the size it takes on the wire; an object named for the first
     * time is described first. -1 when the description found no room: the event is lost, and
     * counted, rather than sent with an id the collector cannot know.
     */
    private int classify(int slot, Object v) {
        byte tag;
        long bits;
        if (v == null) {
            tag = 'N';
            bits = 0;
        } else if (v == Probe.VOID) {
            tag = 'V';
            bits = 0;
        } else {
            // getClass is final: no code of the program runs, nor does any below.
            Class<?> c = v.getClass();
            if (c == Integer.class) {
                tag = 'i';
                bits = ((Integer) v).intValue();
            } else if (c == Long.class) {
                tag = 'j';
                bits = ((Long) v).longValue();
            } else if (c == Boolean.class) {
                tag = 'z';
                bits = ((Boolean) v).booleanValue() ? 1 : 0;
            } else if (c == Double.class) {
                tag = 'd';
                bits = Double.doubleToRawLongBits(((Double) v).doubleValue());
            } else if (c == Float.class) {
                tag = 'f';
                bits = Float.floatToRawIntBits(((Float) v).floatValue());
            } else if (c == Character.class) {
                tag = 'c';
                bits = ((Character) v).charValue();
            } else if (c == Byte.class) {
                tag = 'b';
                bits = ((Byte) v).byteValue();
            } else if (c == Short.class) {
                tag = 's';
                bits = ((Short) v).shortValue();
            } else {
                tag = 'L';
                bits = described(v, c);
                if (bits == 0) {
                    lost();
                    return -1;
                }
            }
        }
        tags[slot] = tag;
        payloads[slot] = bits;
        return 1 + TraceFormat.payload(tag);
    }

    private int put(byte[] b, int p, int slot) {
        byte tag = tags[slot];
        long v = payloads[slot];
        b[p++] = tag;
        switch (tag) {
            case 'z': case 'b':
                b[p] = (byte) v;
                return p + 1;
            case 'c': case 's':
                b[p] = (byte) (v >>> 8);
                b[p + 1] = (byte) v;
                return p + 2;
            case 'i': case 'f':
                putInt(b, p, (int) v);
                return p + 4;
            case 'j': case 'd': case 'L':
                putInt(b, p, (int) (v >>> 32));
                putInt(b, p + 4, (int) v);
                return p + 8;
            default:
                return p;
        }
    }

    /**
     * OBJECT for id: its class, its length (a string's chars, an array's elements, else -1) and a
     * text (a string's first chars, an enum constant's name). False when there was no room.
     */
    boolean describe(long id, Object v, Class<?> c) {
        String name = c.getName();
        int length = -1;
        String text = null;
        int textChars = 0;
        if (c == String.class) {
            text = (String) v;
            length = text.length();
            textChars = Math.min(length, TraceFormat.TEXT_CHARS);
        } else if (c.isArray()) {
            length = java.lang.reflect.Array.getLength(v);
        } else if (v instanceof Enum) {
            text = ((Enum<?>) v).name();  // final, unlike toString
            textChars = text.length();
        }
        int nameChars = utfChars(name, name.length());
        int nameBytes = utfLength(name, nameChars);
        if (text != null) textChars = utfChars(text, textChars);
        int textBytes = text == null ? 0 : utfLength(text, textChars);
        int size = 1 + 8 + 2 + nameBytes + 4 + 2 + textBytes;
        int p = reserveQuietly(size);
        if (p < 0) return false;
        byte[] b = chunk.bytes;
        b[p] = TraceFormat.OBJECT;
        putInt(b, p + 1, (int) (id >>> 32));
        putInt(b, p + 5, (int) id);
        p = putUtf(b, p + 9, name, nameChars, nameBytes);
        putInt(b, p, length);
        p = text == null ? putUtf(b, p + 4, "", 0, 0) : putUtf(b, p + 4, text, textChars, textBytes);
        commit(p);
        Described.add(id);
        return true;
    }

    // How many of the first chars of s fit a UTF of at most 0xFFFF bytes, a pair kept whole.
    private static int utfChars(String s, int chars) {
        int bytes = 0;
        for (int i = 0; i < chars; i++) {
            char ch = s.charAt(i);
            int n = ch < 0x80 ? 1 : ch < 0x800 ? 2 : 3;
            if (Character.isHighSurrogate(ch) && i + 1 < chars && Character.isLowSurrogate(s.charAt(i + 1))) {
                if (bytes + 4 > 0xFFFF) return i;
                bytes += 4;
                i++;
                continue;
            }
            if (Character.isSurrogate(ch)) n = 1;  // alone: sent as '?', as String.getBytes does
            if (bytes + n > 0xFFFF) return i;
            bytes += n;
        }
        return chars;
    }

    private static int utfLength(String s, int chars) {
        int bytes = 0;
        for (int i = 0; i < chars; i++) {
            char ch = s.charAt(i);
            if (ch < 0x80) {
                bytes++;
            } else if (ch < 0x800) {
                bytes += 2;
            } else if (Character.isHighSurrogate(ch) && i + 1 < chars && Character.isLowSurrogate(s.charAt(i + 1))) {
                bytes += 4;
                i++;
            } else {
                bytes += Character.isSurrogate(ch) ? 1 : 3;
            }
        }
        return bytes;
    }

    // The first chars of s as UTF-8 (bytes long, from utfLength), after its u16 length.
    private static int putUtf(byte[] b, int p, String s, int chars, int bytes) {
        b[p++] = (byte) (bytes >>> 8);
        b[p++] = (byte) bytes;
        for (int i = 0; i < chars; i++) {
            char ch = s.charAt(i);
            if (ch < 0x80) {
                b[p++] = (byte) ch;
            } else if (ch < 0x800) {
                b[p++] = (byte) (0xC0 | (ch >>> 6));
                b[p++] = (byte) (0x80 | (ch & 0x3F));
            } else if (Character.isHighSurrogate(ch) && i + 1 < chars && Character.isLowSurrogate(s.charAt(i + 1))) {
                int cp = Character.toCodePoint(ch, s.charAt(++i));
                b[p++] = (byte) (0xF0 | (cp >>> 18));
                b[p++] = (byte) (0x80 | ((cp >>> 12) & 0x3F));
                b[p++] = (byte) (0x80 | ((cp >>> 6) & 0x3F));
                b[p++] = (byte) (0x80 | (cp & 0x3F));
            } else if (Character.isSurrogate(ch)) {
                b[p++] = '?';
            } else {
                b[p++] = (byte) (0xE0 | (ch >>> 12));
                b[p++] = (byte) (0x80 | ((ch >>> 6) & 0x3F));
                b[p++] = (byte) (0x80 | (ch & 0x3F));
            }
        }
        return p;
    }

    private static int head(byte[] b, int p, byte kind, int id, long nanos) {
        b[p] = kind;
        putInt(b, p + 1, id);
        putInt(b, p + 5, (int) (nanos >>> 32));
        putInt(b, p + 9, (int) nanos);
        return p + 13;
    }

    // Where an event of size bytes goes in chunk; -1 (the event lost, counted) if nowhere.
    private int reserve(int size) {
        Chunk c = chunk;
        if (c != null && at + size <= c.bytes.length) return at;
        return next(size, true) == null ? -1 : 0;
    }

    // The same for a description: what is lost then is the event that needed it.
    private int reserveQuietly(int size) {
        Chunk c = chunk;
        if (c != null && at + size <= c.bytes.length) return at;
        return next(size, false) == null ? -1 : 0;
    }

    private void commit(int end) {
        at = end;
        chunk.publish(end);
    }

    /** The chunk after the current one, with room for need bytes; null (one event lost) if none. */
    private Chunk next(int need) {
        return next(need, true);
    }

    private Chunk next(int need, boolean count) {
        if (Sender.full) {
            if (count) lost();
            return null;
        }
        int size = chunk == null ? FIRST : Math.min(LARGEST, chunk.bytes.length * 8);
        Chunk n = Sender.acquire(Math.max(size, need));
        if (n == null) {
            if (count) lost();
            return null;
        }
        // The old chunk's last event is published already; linking it seals it for the sender.
        if (chunk == null) head = n;
        else chunk.next = n;
        chunk = n;
        at = 0;
        return n;
    }

    static byte[] utf(String text) {
        if (text == null) return new byte[0];
        byte[] b = text.getBytes(UTF8);
        if (b.length <= 0xFFFF) return b;
        // Cut at a character: one the bound falls in goes whole.
        int end = 0xFFFF;
        while (end > 0 && (b[end] & 0xC0) == 0x80) end--;
        byte[] cut = new byte[end];
        System.arraycopy(b, 0, cut, 0, cut.length);
        return cut;
    }

    private static int putUtf(byte[] to, int p, byte[] text) {
        to[p] = (byte) (text.length >>> 8);
        to[p + 1] = (byte) text.length;
        System.arraycopy(text, 0, to, p + 2, text.length);
        return p + 2 + text.length;
    }

    static void putInt(byte[] b, int at, int v) {
        b[at] = (byte) (v >>> 24);
        b[at + 1] = (byte) (v >>> 16);
        b[at + 2] = (byte) (v >>> 8);
        b[at + 3] = (byte) v;
    }
}
