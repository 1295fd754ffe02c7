package java.zev;

import java.util.concurrent.atomic.AtomicLong;

/** Events the runtime could not record or send, by reason; the summary reports them. */
final class Lost {
    private Lost() {}

    static final int BACKLOG = 0;
    static final int NO_MEMORY = 1;
    static final int STACK = 2;
    static final int ERROR = 3;
    static final int CHANNEL = 4;
    static final int AGENT = 5;

    static final String[] REASONS = {
        "the collector fell behind (the runtime's buffers were full)",
        "out of memory in the runtime",
        "stack overflow in the runtime",
        "an error in the runtime",
        "the trace channel failed",
        "exception events the agent could not deliver (no stack or memory left)",
    };

    /** The agent's count of exception events that never reached the runtime. */
    private static native long agentLost();

    // AtomicLongs, not an AtomicLongArray: that one works through a VarHandle, whose classes are
    // spun at run time where class data sharing is off (under the early class hook).
    private static final AtomicLong[] counts = new AtomicLong[REASONS.length];

    static {
        for (int r = 0; r < counts.length; r++) counts[r] = new AtomicLong();
    }
    // What has gone to the collector already, sender only.
    private static final long[] reported = new long[REASONS.length];

    static void add(int reason, long n) {
        counts[reason].addAndGet(n);
    }

    /** Counts one event lost to t. Must not throw, even on a stack that just overflowed. */
    static void by(Throwable t) {
        try {
            add(t instanceof OutOfMemoryError ? NO_MEMORY : t instanceof StackOverflowError ? STACK : ERROR,
                    1);
        } catch (Throwable again) {
            // Nothing left to count with.
        }
    }

    static long count(int reason) {
        return counts[reason].get();
    }

    /** Sender only: the counts that grew since the last call, and marks them reported. */
    static long takeNew(int reason) {
        long now = counts[reason].get();
        if (reason == AGENT) {
            try {
                now = agentLost();
            } catch (UnsatisfiedLinkError noAgent) {
                now = 0;
            }
        }
        long n = now - reported[reason];
        reported[reason] = now;
        return n;
    }
}
