package zev.collector;

import java.io.BufferedReader;
import java.io.BufferedWriter;
import java.io.IOException;
import java.io.Writer;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * Method id -> class, name, signature, kept on disk so that classes the agent serves from its
 * cache in a later run map to the same methods. A method of a class is keyed by the digest of the
 * class bytes too: changed bytes get new ids, as the agent caches them under a new entry. The
 * database's id goes to the agent, which derives its cache prefix from it: a new database, a new
 * cache. One collector at a time holds a database (a lock on the directory).
 */
final class StructureDb {
    static final String FILE = "structure.db";
    /** The name of a class's decline record, which no method can have; its signature is the reason. */
    static final String DECLINED = "<declined>";
    private static final String HEADER = "zev-structure-db 1 ";

    /** One traced method; lines maps bytecode indexes of the instrumented method to source lines. */
    static final class Method {
        final int id;
        final String className;
        final String name;
        final String desc;
        int[] lines = new int[0];  // pairs: start bci, line; sorted by bci
        int rethrowAt = -1;  // bci of the exit handler's rethrow

        Method(int id, String className, String name, String desc) {
            this.id = id;
            this.className = className;
            this.name = name;
            this.desc = desc;
        }

        /** Whether this is the record of a class the collector left alone rather than a method. */
        boolean isDecline() {
            return name.equals(DECLINED);
        }

        /** The source line of the instruction at bci, or -1. */
        int lineAt(int bci) {
            int line = -1;
            for (int i = 0; i + 1 < lines.length; i += 2) {
                if (lines[i] <= bci) line = lines[i + 1];
                else break;
            }
            return line;
        }
    }

    private final Path dir;
    private final String id;
    private final Map<Integer, Method> byId = new HashMap<>();
    private final Map<String, Integer> byKey = new HashMap<>();
    private final Map<String, Set<Integer>> rethrows = new HashMap<>();
    private int nextId = 1;
    private final Writer log;
    @SuppressWarnings("unused")
    private final FileLock lock;  // held for the collector's lifetime

    private StructureDb(Path dir, String id, Writer log, FileLock lock) {
        this.dir = dir;
        this.id = id;
        this.log = log;
        this.lock = lock;
    }

    static StructureDb open(Path dir) throws IOException {
        Files.createDirectories(dir);
        FileChannel lockChannel = FileChannel.open(dir.resolve("lock"), StandardOpenOption.CREATE,
                StandardOpenOption.WRITE);
        FileLock lock = lockChannel.tryLock();
        if (lock == null) {
            System.out.println("zev-collector: waiting for the structure database " + dir
                    + ", in use by another collector");
            lock = lockChannel.lock();
        }
        Path file = dir.resolve(FILE);
        String id;
        List<String[]> rows = new ArrayList<>();
        if (Files.exists(file)) {
            try (BufferedReader r = Files.newBufferedReader(file, StandardCharsets.UTF_8)) {
                String head = r.readLine();
                if (head == null || !head.startsWith(HEADER) || head.length() == HEADER.length()) {
                    throw new IOException("not a structure database: " + file);
                }
                id = head.substring(HEADER.length()).trim();
                String line;
                int n = 1;
                while ((line = r.readLine()) != null) {
                    n++;
                    if (line.isEmpty()) continue;
                    String[] f = line.split("\t", -1);
                    // A line cut short by a crash is the last one: it is dropped.
                    if (f.length != 7) {
                        if (r.readLine() == null) break;
                        throw new IOException(file + ":" + n + ": malformed entry");
                    }
                    rows.add(f);
                }
            }
        } else {
            byte[] random = new byte[8];
            new SecureRandom().nextBytes(random);
            StringBuilder sb = new StringBuilder();
            for (byte b : random) sb.append(String.format("%02x", b));
            id = sb.toString();
            Files.writeString(file, HEADER + id + "\n", StandardCharsets.UTF_8);
        }
        BufferedWriter log = Files.newBufferedWriter(file, StandardCharsets.UTF_8,
                StandardOpenOption.APPEND);
        StructureDb db = new StructureDb(dir, id, log, lock);
        for (String[] f : rows) {
            int mid = Integer.parseInt(f[0]);
            Method m = new Method(mid, f[1], f[3], f[4]);
            m.lines = parseLines(f[5]);
            m.rethrowAt = Integer.parseInt(f[6]);
            db.rethrows.computeIfAbsent(f[1] + "." + f[3] + f[4], k -> new HashSet<>()).add(m.rethrowAt);
            db.byId.put(mid, m);
            db.byKey.putIfAbsent(key(f[1], f[2], f[3], f[4]), mid);
            db.nextId = Math.max(db.nextId, mid + 1);
        }
        return db;
    }

    String id() {
        return id;
    }

    Path dir() {
        return dir;
    }

    synchronized Method method(int id) {
        return byId.get(id);
    }

    /** Whether the bci is the probes' rethrow in some version of the method. */
    synchronized boolean isRethrow(String className, String name, String desc, int bci) {
        Set<Integer> at = rethrows.get(className + "." + name + desc);
        return at != null && at.contains(bci);
    }

    synchronized int size() {
        return byId.size();
    }

    /** The id of a method of the class whose bytes have the given digest; new ones are not yet stored. */
    synchronized Method methodFor(String className, String digest, String name, String desc) {
        Integer known = byKey.get(key(className, digest, name, desc));
        if (known != null) return byId.get(known);
        return new Method(nextId++, className, name, desc);
    }

    /**
     * Stores new methods (those methodFor created) with their line tables. Two agents that
     * instrument the same class at once each get ids of their own for its methods: both are
     * kept, since each agent's copy of the class reports its own ids.
     */
    synchronized void store(String digest, List<Method> methods) throws IOException {
        for (Method m : methods) {
            if (byId.containsKey(m.id)) continue;
            byKey.putIfAbsent(key(m.className, digest, m.name, m.desc), m.id);
            byId.put(m.id, m);
            log.write(m.id + "\t" + m.className + "\t" + digest + "\t" + m.name + "\t" + m.desc + "\t"
                    + formatLines(m.lines) + "\t" + m.rethrowAt + "\n");
            rethrows.computeIfAbsent(m.className + "." + m.name + m.desc, x -> new HashSet<>()).add(m.rethrowAt);
        }
        log.flush();
    }

    /**
     * The record of a class left alone, and why, with an id of its own: the agent caches it with
     * the class, and a later run served from the cache reports the id, so the reason is shown then
     * too. The same class bytes and reason keep their record.
     */
    synchronized Method declined(String className, String digest, String reason) throws IOException {
        String why = reason.replace('\t', ' ').replace('\n', ' ').replace('\r', ' ');
        Method m = methodFor(className, digest, DECLINED, why);
        store(digest, List.of(m));
        return m;
    }

    private static String key(String className, String digest, String name, String desc) {
        return className + ' ' + digest + ' ' + name + desc;
    }

    private static String formatLines(int[] lines) {
        StringBuilder sb = new StringBuilder();
        for (int i = 0; i + 1 < lines.length; i += 2) {
            if (sb.length() > 0) sb.append(',');
            sb.append(lines[i]).append(':').append(lines[i + 1]);
        }
        return sb.toString();
    }

    private static int[] parseLines(String text) {
        if (text.isEmpty()) return new int[0];
        String[] pairs = text.split(",");
        int[] lines = new int[pairs.length * 2];
        for (int i = 0; i < pairs.length; i++) {
            int colon = pairs[i].indexOf(':');
            lines[2 * i] = Integer.parseInt(pairs[i].substring(0, colon));
            lines[2 * i + 1] = Integer.parseInt(pairs[i].substring(colon + 1));
        }
        return lines;
    }
}
