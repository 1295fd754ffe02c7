package java.zev;

/**
 * The trace channel, runtime to collector, big-endian; a UTF is a u16 byte length and UTF-8 bytes.
 * Header: int MAGIC, int VERSION, int host id, UTF client name. Then frames, each a type byte:
 * TRACED int n, n ints (traced method ids); BATCH int thread, UTF thread name, int length, that
 * many bytes of events; THREAD_DONE int thread (it has ended: no batch of it follows); LOST UTF
 * reason, long count (events the runtime could not record or send, added to earlier counts);
 * HALT (the VM ended without its exit hooks; END follows); END (nothing follows). Events: ENTER, EXIT, EXIT_THROW: int id, long
 * nanos; EXCEPTION: long nanos, UTF method name, UTF method signature, UTF class signature, int
 * location, UTF exception class, UTF message, long object id.
 */
final class TraceFormat {
    private TraceFormat() {}

    static final int MAGIC = 0x5A455654;  // "ZEVT"; an agent connection begins 0x03A71BE0
    static final int VERSION = 1;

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
}
