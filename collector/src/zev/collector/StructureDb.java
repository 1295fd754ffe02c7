package zev.collector;

import java.io.BufferedReader;
import java.io.IOException;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.security.SecureRandom;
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
 * cache. Several collectors may share a database: each write (one class's methods) holds a lock
 * on the directory and first reads what the others have appended, so ids stay unique.
 */
final class StructureDb {
    static final String FILE = "structure.db";
    /** The name of a class's decline record, which no method can have; its signature is the reason. */
    static final String DECLINED = "<declined>";
    private static final String HEADER = "zev-structure-db 1 ";
    private static final String CUT_SHORT = "\t(cut short)";

    /** Runs with the database to itself. */
    interface Body<T> {
        T run() throws IOException;
    }

    /**
     * One traced method; lines maps bytecode indexes of the instrumented method to source lines,
     * bcis maps them back to the indexes of the original method.
     */
    static final class Method {
        final int id;
        final String className;
        final String name;
        final String desc;
        int[] lines = new int[0];  // pairs: start bci, line; sorted by bci
        int[] bcis;  // pairs: instrumented bci, original bci where a run of one shift starts; null: unknown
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

        /** The bytecode index in the method as compiled, for one in the instrumented method. */
        int originalBci(int bci) {
            if (bcis == null || bcis.length == 0) return bci;
            int at = -1;
            for (int i = 0; i + 1 < bcis.length && bcis[i] <= bci; i += 2) at = i;
            // Before the first original instruction: the entry probe, which stands for index 0.
            if (at < 0) return bcis[1];
            return bcis[at + 1] + (bci - bcis[at]);
        }
    }

    /** A field written by traced code, as named by the instruction (owner, name, descriptor). */
    static final class Field {
        final int id;
        final String className;
        final String name;
        final String desc;
        final boolean isStatic;

        Field(int id, String className, String name, String desc, boolean isStatic) {
            this.id = id;
            this.className = className;
            this.name = name;
            this.desc = desc;
            this.isStatic = isStatic;
        }
    }

    /**
     * A place in traced code that the state probes report from: a field write, an array element
     * write or an object creation, at an original bytecode index of a method.
     */
    static final class Site {
        static final String FIELD = "field";
        static final String ARRAY = "array";
        static final String NEW = "new";

        final int id;
        final String kind;
        final int method;
        final int bci;
        final int line;  // -1 without a line table
        final int field;  // FIELD sites: the field written; 0 otherwise
        final String className;  // NEW sites: the class created (an array's descriptor); null otherwise

        Site(int id, String kind, int method, int bci, int line, int field, String className) {
            this.id = id;
            this.kind = kind;
            this.method = method;
            this.bci = bci;
            this.line = line;
            this.field = field;
            this.className = className;
        }
    }

    private final Map<Integer, Field> fieldsById = new HashMap<>();
    private final Map<Integer, Site> sitesById = new HashMap<>();

    private final Path dir;
    private final Path file;
    private final String id;
    private final Map<Integer, Method> byId = new HashMap<>();
    private final Map<String, Integer> byKey = new HashMap<>();
    private final Map<String, Set<Integer>> rethrows = new HashMap<>();
    private int nextId = 1;
    private final FileChannel lockChannel;
    private FileLock lock;  // held inside exclusive() only
    private int depth;
    private long readUpTo;  // bytes of the file taken in

    private StructureDb(Path dir, Path file, String id, FileChannel lockChannel, long readUpTo) {
        this.dir = dir;
        this.file = file;
        this.id = id;
        this.lockChannel = lockChannel;
        this.readUpTo = readUpTo;
    }

    static StructureDb open(Path dir) throws IOException {
        Files.createDirectories(dir);
        FileChannel lockChannel = FileChannel.open(dir.resolve("lock"), StandardOpenOption.CREATE,
                StandardOpenOption.WRITE);
        Path file = dir.resolve(FILE);
        FileLock lock = lockChannel.lock();
        try {
            if (!Files.exists(file) || Files.size(file) == 0) {
                byte[] random = new byte[8];
                new SecureRandom().nextBytes(random);
                StringBuilder sb = new StringBuilder();
                for (byte b : random) sb.append(String.format("%02x", b));
                Files.writeString(file, HEADER + sb + "\n", StandardCharsets.UTF_8);
            }
            String head;
            try (BufferedReader r = Files.newBufferedReader(file, StandardCharsets.UTF_8)) {
                head = r.readLine();
            }
            if (head == null || !head.startsWith(HEADER) || head.length() == HEADER.length()) {
                throw new IOException("not a structure database: " + file);
            }
            StructureDb db = new StructureDb(dir, file, head.substring(HEADER.length()).trim(), lockChannel,
                    head.getBytes(StandardCharsets.UTF_8).length + 1);
            db.catchUp(true);
            return db;
        } catch (IOException | RuntimeException e) {
            lockChannel.close();
            throw e;
        } finally {
            if (lock.isValid()) lock.release();
        }
    }

    /**
     * Runs body holding the database's lock, after reading what other collectors appended; nested
     * calls share the outer one's lock.
     */
    synchronized <T> T exclusive(Body<T> body) throws IOException {
        if (depth == 0) {
            lock = lockChannel.lock();
        }
        depth++;
        try {
            if (depth == 1) catchUp(true);
            return body.run();
        } finally {
            if (--depth == 0) {
                lock.release();
                lock = null;
            }
        }
    }

    /**
     * Reads the lines appended since the last call. Without the lock, a last line without its
     * newline is a write in progress and waits; with it, that line was cut short by a crash: it
     * is ended here, and skipped, so that the next line starts on a line of its own.
     */
    private void catchUp(boolean locked) throws IOException {
        long size = Files.size(file);
        if (size <= readUpTo) return;
        byte[] tail = new byte[(int) Math.min(size - readUpTo, Integer.MAX_VALUE - 8)];
        try (FileChannel in = FileChannel.open(file, StandardOpenOption.READ)) {
            java.nio.ByteBuffer buffer = java.nio.ByteBuffer.wrap(tail);
            while (buffer.hasRemaining() && in.read(buffer, readUpTo + buffer.position()) > 0) {
                // reads until the snapshot is full
            }
            tail = java.util.Arrays.copyOf(tail, buffer.position());
        }
        int end = tail.length;
        while (end > 0 && tail[end - 1] != '\n') end--;
        String text = new String(tail, 0, end, StandardCharsets.UTF_8);
        for (String line : text.split("\n", -1)) {
            if (line.isEmpty()) continue;
            // A line cut short by a crash, ended by CUT_SHORT since, is dropped.
            if (line.endsWith(CUT_SHORT)) continue;
            String[] f = line.split("\t", -1);
            if (f.length < 7 || f.length > 8) throw new IOException(file + ": malformed entry: " + line);
            try {
                add(f);
            } catch (RuntimeException e) {
                throw new IOException(file + ": malformed entry: " + line);
            }
        }
        readUpTo += end;
        if (locked && end < tail.length) {
            try (FileChannel out = FileChannel.open(file, StandardOpenOption.WRITE, StandardOpenOption.APPEND)) {
                out.write(java.nio.ByteBuffer.wrap((CUT_SHORT + "\n").getBytes(StandardCharsets.UTF_8)));
            }
            readUpTo += tail.length - end + CUT_SHORT.length() + 1;
        }
    }

    private void add(String[] f) {
        int mid = Integer.parseInt(f[0]);
        Method m = new Method(mid, f[1], f[3], f[4]);
        m.lines = parsePairs(f[5]);
        m.rethrowAt = Integer.parseInt(f[6]);
        if (f.length > 7) m.bcis = parsePairs(f[7]);
        rethrows.computeIfAbsent(f[1] + "." + f[3] + f[4], k -> new HashSet<>()).add(m.rethrowAt);
        byId.putIfAbsent(mid, m);
        byKey.putIfAbsent(key(f[1], f[2], f[3], f[4]), mid);
        nextId = Math.max(nextId, mid + 1);
    }

    String id() {
        return id;
    }

    Path dir() {
        return dir;
    }

    /** The method of an id; one another collector gave out since is read from the file. */
    synchronized Method method(int id) {
        Method m = byId.get(id);
        if (m == null && id > 0) {
            try {
                catchUp(lock != null);
            } catch (IOException e) {
                return null;
            }
            m = byId.get(id);
        }
        return m;
    }

    /** Whether the bci is the probes' rethrow in some version of the method. */
    synchronized Field field(int id) {
        return fieldsById.get(id);
    }

    synchronized Site site(int id) {
        return sitesById.get(id);
    }

    synchronized boolean isRethrow(String className, String name, String desc, int bci) {
        Set<Integer> at = rethrows.get(className + "." + name + desc);
        return at != null && at.contains(bci);
    }

    synchronized int size() {
        return byId.size();
    }

    /** The id of a method of the class whose bytes have the given digest; new ones are not yet stored. */
    Method methodFor(String className, String digest, String name, String desc) throws IOException {
        return exclusive(() -> {
            Integer known = byKey.get(key(className, digest, name, desc));
            if (known != null) return byId.get(known);
            return new Method(nextId++, className, name, desc);
        });
    }

    /**
     * Stores new methods (those methodFor created) with their line tables. Two agents that
     * instrument the same class at once each get ids of their own for its methods: both are
     * kept, since each agent's copy of the class reports its own ids.
     */
    void store(String digest, List<Method> methods) throws IOException {
        exclusive(() -> {
            StringBuilder sb = new StringBuilder();
            for (Method m : methods) {
                if (byId.containsKey(m.id)) continue;
                byKey.putIfAbsent(key(m.className, digest, m.name, m.desc), m.id);
                byId.put(m.id, m);
                sb.append(m.id).append('\t').append(m.className).append('\t').append(digest).append('\t')
                        .append(m.name).append('\t').append(m.desc).append('\t').append(formatPairs(m.lines))
                        .append('\t').append(m.rethrowAt).append('\t').append(formatPairs(m.bcis)).append('\n');
                rethrows.computeIfAbsent(m.className + "." + m.name + m.desc, x -> new HashSet<>()).add(m.rethrowAt);
            }
            byte[] bytes = sb.toString().getBytes(StandardCharsets.UTF_8);
            if (bytes.length == 0) return null;
            try (FileChannel out = FileChannel.open(file, StandardOpenOption.WRITE, StandardOpenOption.APPEND)) {
                java.nio.ByteBuffer buffer = java.nio.ByteBuffer.wrap(bytes);
                while (buffer.hasRemaining()) out.write(buffer);
            }
            readUpTo += bytes.length;
            return null;
        });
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

    private static String formatPairs(int[] lines) {
        StringBuilder sb = new StringBuilder();
        if (lines == null) return "";
        for (int i = 0; i + 1 < lines.length; i += 2) {
            if (sb.length() > 0) sb.append(',');
            sb.append(lines[i]).append(':').append(lines[i + 1]);
        }
        return sb.toString();
    }

    private static int[] parsePairs(String text) {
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
