package java.zev;

/**
 * The object ids whose description has gone into some thread's stream. Ids are dense (both the
 * agent's and the runtime's own count up from 1), so a bit each, in blocks of 64K ids. The blocks
 * sit in a ring: a block whose slot a newer one takes is forgotten, and its objects are described
 * once more should they turn up again, which the collector takes as it takes two threads racing
 * to describe one object. Readers and writers take no lock; a bit lost to a racing writer also
 * means one description more, never one missing.
 */
final class Described {
    private Described() {}

    private static final int BLOCK_SHIFT = 16;
    private static final int BLOCK_MASK = (1 << BLOCK_SHIFT) - 1;

    private static final class Block {
        final long index;
        final long[] bits = new long[1 << (BLOCK_SHIFT - 6)];

        Block(long index) {
            this.index = index;
        }
    }

    // One ring for the agent's ids and one for the runtime's (bit 62), each of SLOTS blocks:
    // 8 KB a block, a share of the heap in all, between 16 and 1024 blocks.
    private static final int SLOTS = slots();
    private static final Block[] agent = new Block[SLOTS];
    private static final Block[] own = new Block[SLOTS];

    private static int slots() {
        long max = Runtime.getRuntime().maxMemory();
        if (max == Long.MAX_VALUE) return 1024;
        long n = max / 256 / 8192;
        return (int) Math.max(16, Math.min(1024, n));
    }

    static boolean has(long id) {
        Block[] ring = (id & ObjectIds.OWN) != 0 ? own : agent;
        long n = id & (ObjectIds.OWN - 1);
        long index = n >>> BLOCK_SHIFT;
        Block b = ring[(int) (index % SLOTS)];
        if (b == null || b.index != index) return false;
        int bit = (int) n & BLOCK_MASK;
        return (b.bits[bit >>> 6] & (1L << bit)) != 0;
    }

    static void add(long id) {
        Block[] ring = (id & ObjectIds.OWN) != 0 ? own : agent;
        long n = id & (ObjectIds.OWN - 1);
        long index = n >>> BLOCK_SHIFT;
        int slot = (int) (index % SLOTS);
        Block b = ring[slot];
        if (b == null || b.index != index) {
            // An older block's objects lose their mark; a newer one's stays where it is.
            if (b != null && b.index > index) return;
            b = new Block(index);
            ring[slot] = b;
        }
        int bit = (int) n & BLOCK_MASK;
        b.bits[bit >>> 6] |= 1L << bit;
    }
}
