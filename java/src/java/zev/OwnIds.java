package java.zev;

import java.lang.ref.Reference;
import java.lang.ref.ReferenceQueue;
import java.lang.ref.WeakReference;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The runtime's own object ids, for a VM that offers none: counted from 1 with bit 62 set, the
 * same for an object as long as it lives. The objects are held weakly, by identity (the identity
 * hash only picks a bucket: it is no id, two objects may share it), and the entries of collected
 * objects go at the next lookup in their stripe, so the table holds about the live objects that
 * were recorded. Striped so that threads seldom wait for one another.
 */
final class OwnIds {
    private OwnIds() {}

    private static final int STRIPES = 32;
    private static final Table[] tables = new Table[STRIPES];
    private static final AtomicLong last = new AtomicLong();

    static {
        for (int i = 0; i < STRIPES; i++) tables[i] = new Table();
    }

    static long of(Object object) {
        int h = System.identityHashCode(object);
        h ^= h >>> 16;
        Table t = tables[h & (STRIPES - 1)];
        synchronized (t) {
            return t.idOf(object, h >>> 5);
        }
    }

    /** Entries held now, collected objects not yet swept included. */
    static int size() {
        int n = 0;
        for (Table t : tables) {
            synchronized (t) {
                n += t.size;
            }
        }
        return n;
    }

    static final class Entry extends WeakReference<Object> {
        final int hash;
        final long id;
        Entry next;

        Entry(Object object, ReferenceQueue<Object> queue, int hash, long id) {
            super(object, queue);
            this.hash = hash;
            this.id = id;
        }
    }

    static final class Table {
        private static final int FIRST = 16;
        private final ReferenceQueue<Object> collected = new ReferenceQueue<Object>();
        private Entry[] buckets = new Entry[FIRST];
        int size;

        long idOf(Object object, int hash) {
            sweep();
            int i = hash & (buckets.length - 1);
            for (Entry e = buckets[i]; e != null; e = e.next) {
                if (e.get() == object) return e.id;
            }
            long id = ObjectIds.OWN | last.incrementAndGet();
            Entry e = new Entry(object, collected, hash, id);
            e.next = buckets[i];
            buckets[i] = e;
            if (++size > buckets.length - (buckets.length >>> 2)) resize(buckets.length * 2);
            return id;
        }

        private void sweep() {
            boolean removed = false;
            for (Reference<?> r; (r = collected.poll()) != null; removed = true) {
                Entry gone = (Entry) r;
                int i = gone.hash & (buckets.length - 1);
                Entry prev = null;
                for (Entry e = buckets[i]; e != null; prev = e, e = e.next) {
                    if (e != gone) continue;
                    if (prev == null) buckets[i] = e.next;
                    else prev.next = e.next;
                    size--;
                    break;
                }
            }
            // Shrinks after a crowd of short-lived objects has gone.
            if (removed && buckets.length > FIRST && size < buckets.length >>> 3) resize(buckets.length / 2);
        }

        private void resize(int length) {
            Entry[] grown = new Entry[length];
            for (Entry head : buckets) {
                for (Entry e = head; e != null;) {
                    Entry next = e.next;
                    int i = e.hash & (length - 1);
                    e.next = grown[i];
                    grown[i] = e;
                    e = next;
                }
            }
            buckets = grown;
        }
    }
}
