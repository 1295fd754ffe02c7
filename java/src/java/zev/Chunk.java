package java.zev;

import java.util.concurrent.atomic.AtomicIntegerFieldUpdater;

/**
 * A piece of one thread's events. The owning thread only appends and publishes each whole event by
 * an ordered store of length; the sender reads below the published length at any time, so the two
 * share no lock. Chunks of a thread are linked in the order they were written; only the sender
 * recycles one, once the owner has moved on to the next (or has ended).
 */
final class Chunk {
    private static final AtomicIntegerFieldUpdater<Chunk> LENGTH =
            AtomicIntegerFieldUpdater.newUpdater(Chunk.class, "length");

    final byte[] bytes;
    final boolean pooled;
    volatile int length;
    // Set once by the owner, after the last publish of length: the chunk is complete.
    volatile Chunk next;
    // Sender only: how much of bytes has gone out.
    int sent;
    // Pool link, under the pool's lock.
    Chunk free;

    Chunk(int size, boolean pooled) {
        bytes = new byte[size];
        this.pooled = pooled;
    }

    void publish(int at) {
        LENGTH.lazySet(this, at);
    }
}
