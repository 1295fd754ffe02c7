package java.zev;

/**
 * The trace channel, runtime to collector, big-endian; a UTF is a u16 byte length and UTF-8 bytes.
 * Header: int MAGIC, int VERSION, int host id, UTF client name. Then frames, each a type byte:
 * INFO UTF key, UTF value (once each at start: the VM and the command); TRACED int n, n ints
 * (traced method ids); BATCH int thread, UTF thread name, int length, that many bytes of events;
 * THREAD_DONE int thread (it has ended: no batch of it follows); LOST UTF reason, long count
 * (events the runtime could not record or send, added to earlier counts); HALT (the VM ended
 * without its exit hooks; END follows); END (nothing follows).
 *
 * Events: ENTER, EXIT, EXIT_THROW: int id, long nanos; EXCEPTION: long nanos, UTF method name, UTF
 * method signature, UTF class signature, int location, UTF exception class, UTF message, long
 * object id; ENTER_VALUES: int id, long nanos, value receiver, u8 count, count values; EXIT_VALUE,
 * EXIT_THROW_VALUE: int id, long nanos, value; FIELD_WRITE: int site, long nanos, value target,
 * value; ARRAY_WRITE: int site, long nanos, value array, int index, value; NEW: int site, long
 * nanos, value; OBJECT (before the first event of the thread that names the object): long id, UTF
 * class name, int length, UTF text; THROWN (an exception met by the probes): int method, long
 * nanos, int bci (-1: none), long object id, UTF exception class, UTF message, UTF origin class,
 * UTF origin method (both empty when not taken), int origin line; STACK (after a stack overflow:
 * the frames open now, outside the JDK and the runtime, innermost first): u16 count, count x (UTF
 * class name, UTF method name).
 *
 * A value is a tag and its payload: V (no value), N (null); Z B C S I J F D, and z b c s i j f d
 * for the boxes, as u8, i8, u16, i16, i32, i64, and the raw bits of a float and a double; L an
 * object id (i64).
 */
final class TraceFormat {
    private TraceFormat() {}

    static final int MAGIC = 0x5A455654;  // "ZEVT"; an agent connection begins 0x03A71BE0
    static final int VERSION = 2;

    static final byte INFO = 'I';
    static final byte TRACED = 'T';
    static final byte BATCH = 'B';
    static final byte END = 'E';
    static final byte THREAD_DONE = 'D';
    static final byte LOST = 'L';
    static final byte HALT = 'H';

    static final byte ENTER = 1;
    static final byte EXIT = 2;
    static final byte EXIT_THROW = 3;
    static final byte EXCEPTION = 4;
    static final byte ENTER_VALUES = 5;
    static final byte EXIT_VALUE = 6;
    static final byte EXIT_THROW_VALUE = 7;
    static final byte FIELD_WRITE = 8;
    static final byte ARRAY_WRITE = 9;
    static final byte NEW = 10;
    static final byte OBJECT = 11;
    static final byte THROWN = 12;
    static final byte STACK = 13;

    /** A string's text in its description: its first chars, this many. */
    static final int TEXT_CHARS = 256;

    /** The payload size of a value with this tag, -1 for no tag. */
    static int payload(int tag) {
        switch (tag) {
            case 'V': case 'N':
                return 0;
            case 'Z': case 'B': case 'z': case 'b':
                return 1;
            case 'C': case 'S': case 'c': case 's':
                return 2;
            case 'I': case 'F': case 'i': case 'f':
                return 4;
            case 'J': case 'D': case 'j': case 'd': case 'L':
                return 8;
            default:
                return -1;
        }
    }

    /**
     * The length of the event at p, in b up to end; -1 if it is not a whole event. For the count
     * of what a failed channel lost.
     */
    static int length(byte[] b, int p, int end) {
        int at = p + 1;
        switch (p < end ? b[p] : -1) {
            case ENTER: case EXIT: case EXIT_THROW:
                at += 12;
                break;
            case EXCEPTION:
                at += 8;
                for (int i = 0; i < 5; i++) {
                    at = utf(b, at, end);
                    if (at < 0) return -1;
                    if (i == 2) at += 4;
                }
                at += 8;
                break;
            case ENTER_VALUES:
                at = value(b, at + 12, end);
                if (at < 0 || at >= end) return -1;
                int count = b[at++] & 0xFF;
                for (int i = 0; i < count && at >= 0; i++) at = value(b, at, end);
                break;
            case EXIT_VALUE: case EXIT_THROW_VALUE: case NEW:
                at = value(b, at + 12, end);
                break;
            case FIELD_WRITE:
                at = value(b, value(b, at + 12, end), end);
                break;
            case ARRAY_WRITE:
                at = value(b, at + 12, end);
                at = value(b, at < 0 ? -1 : at + 4, end);
                break;
            case OBJECT:
                at = utf(b, at + 8, end);
                at = utf(b, at < 0 ? -1 : at + 4, end);
                break;
            case THROWN:
                at += 24;
                for (int i = 0; i < 4 && at >= 0; i++) at = utf(b, at, end);
                if (at >= 0) at += 4;
                break;
            case STACK: {
                if (at + 2 > end) return -1;
                int frames = (b[at] & 0xFF) << 8 | (b[at + 1] & 0xFF);
                at += 2;
                for (int i = 0; i < 2 * frames && at >= 0; i++) at = utf(b, at, end);
                break;
            }
            default:
                return -1;
        }
        return at < 0 || at > end ? -1 : at - p;
    }

    private static int value(byte[] b, int at, int end) {
        if (at < 0 || at >= end) return -1;
        int n = payload(b[at]);
        return n < 0 ? -1 : at + 1 + n;
    }

    private static int utf(byte[] b, int at, int end) {
        if (at < 0 || at + 2 > end) return -1;
        return at + 2 + (((b[at] & 0xFF) << 8) | (b[at + 1] & 0xFF));
    }
}
