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
 * cache. Several collectors may share a database: each write (one class's methods) holds a lock
 * on the directory and first reads what the others have appended, so ids stay unique.
 *
 * The fields and sites the state probes report (field writes, array writes, creations) live in a
 * second file beside it, sites.db, under the same lock: collectors that know only methods never
 * open it. A field is keyed by the instruction's owner, name, descriptor and kind; a site by its
 * kind, method id and original bytecode index, so every collector on the database, and every
 * later instrumentation of the same class bytes, names them with the same ids. Class names are
 * internal ones (slashes), as for methods. The access flags of a method (static or not) are kept
 * there too, as entries of a kind of their own that collectors which do not know them skip.
 */
final class StructureDb {
    static final String FILE = "structure.db";
    static final String SITES_FILE = "sites.db";
    /** The name of a class's decline record, which no method can have; its signature is the reason. */
    static final String DECLINED = "<declined>";
    private static final String HEADER = "zev-structure-db 1 ";
    private static final String SITES_HEADER = "zev-structure-sites 1";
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
        int access = -1;  // the class file's access flags, set where the instrumenter saw them; -1: unknown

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

        /** The source line of the instruction at bci of the method as compiled, or -1. */
        int lineAtOriginal(int bci) {
            int line = -1;
            int best = -1;
            for (int i = 0; i + 1 < lines.length; i += 2) {
                int start = originalBci(lines[i]);
                if (start <= bci && start >= best) {
                    best = start;
                    line = lines[i + 1];
                }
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
        final String className;  // NEW: the class created (an array's descriptor); ARRAY: the primitive array stored into ([I); null otherwise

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
    private final Map<String, Field> fieldsByKey = new HashMap<>();
    private final Map<Integer, Site> sitesById = new HashMap<>();
    private final Map<String, Site> sitesByKey = new HashMap<>();
    // Handed out inside the current exclusive() and not yet written: dropped if it is not stored.
    private final List<Field> pendingFields = new ArrayList<>();
    private final List<Site> pendingSites = new ArrayList<>();
    // Method id -> access flags, for the methods whose class the collector instrumented with them known.
    private final Map<Integer, Integer> accessById = new HashMap<>();
    private int nextField = 1;
    private int nextSite = 1;
    private final Path sitesFile;
    private long sitesReadUpTo;

    private final Path dir;
    private final Path file;
    private final String id;
    private final Map<Integer, Method> byId = new HashMap<>();
    private final Map<String, Integer> byKey = new HashMap<>();
    private final Map<String, Set<Integer>> rethrows = new HashMap<>();
    private int nextId = 1;
    private final FileChannel lockChannel;
    // Both files, open for the database's life: a class's catch-up and store would otherwise
    // open and close them each time. (No thread of the collector is interrupted, which would
    // close them.)
    private final FileChannel methodsChannel;
    private FileChannel sitesChannel;
    private FileLock lock;  // held inside exclusive() only
    private int depth;
    private long readUpTo;  // bytes of the file taken in

    private StructureDb(Path dir, Path file, String id, FileChannel lockChannel, FileChannel methodsChannel,
            long readUpTo) {
        this.dir = dir;
        this.file = file;
        this.id = id;
        this.lockChannel = lockChannel;
        this.methodsChannel = methodsChannel;
        this.readUpTo = readUpTo;
        this.sitesFile = dir.resolve(SITES_FILE);
    }

    static StructureDb open(Path dir) throws IOException {
        Files.createDirectories(dir);
        FileChannel lockChannel = FileChannel.open(dir.resolve("lock"), StandardOpenOption.CREATE,
                StandardOpenOption.WRITE);
        Path file = dir.resolve(FILE);
        FileLock lock = lockChannel.lock();
        FileChannel methodsChannel = null;
        StructureDb db = null;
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
            methodsChannel = channel(file);
            db = new StructureDb(dir, file, head.substring(HEADER.length()).trim(), lockChannel, methodsChannel,
                    head.getBytes(StandardCharsets.UTF_8).length + 1);
            db.openSites();
            db.catchUp(true);
            return db;
        } catch (IOException | RuntimeException e) {
            lockChannel.close();
            if (methodsChannel != null) methodsChannel.close();
            if (db != null && db.sitesChannel != null) db.sitesChannel.close();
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

    /** Creates or checks the sites file; called holding the lock. */
    private void openSites() throws IOException {
        if (!Files.exists(sitesFile) || Files.size(sitesFile) == 0) {
            Files.writeString(sitesFile, SITES_HEADER + "\n", StandardCharsets.UTF_8);
        }
        String head;
        try (BufferedReader r = Files.newBufferedReader(sitesFile, StandardCharsets.UTF_8)) {
            head = r.readLine();
        }
        if (!SITES_HEADER.equals(head)) throw new IOException("not a structure database: " + sitesFile);
        sitesReadUpTo = SITES_HEADER.length() + 1;
        sitesChannel = channel(sitesFile);
    }

    /**
     * A file of the database, for reading and for writing at its end (every write holds the
     * database's lock, so the end is where the last writer left it).
     */
    private static FileChannel channel(Path file) throws IOException {
        return FileChannel.open(file, StandardOpenOption.READ, StandardOpenOption.WRITE);
    }

    /** Takes in what other collectors appended to both files since the last call. */
    private void catchUp(boolean locked) throws IOException {
        readUpTo = catchUp(file, methodsChannel, readUpTo, locked, this::addMethod);
        sitesReadUpTo = catchUp(sitesFile, sitesChannel, sitesReadUpTo, locked, this::addState);
    }

    private interface Entry {
        void add(String[] fields);
    }

    /**
     * Reads the lines of a file appended since the offset; returns the new offset. Without the
     * lock, a last line without its newline is a write in progress and waits; with it, that line
     * was cut short by a crash: it is ended here, and skipped, so that the next line starts on a
     * line of its own.
     */
    private static long catchUp(Path file, FileChannel channel, long readUpTo, boolean locked, Entry entry)
            throws IOException {
        long size = channel.size();
        if (size <= readUpTo) return readUpTo;
        byte[] tail = new byte[(int) Math.min(size - readUpTo, Integer.MAX_VALUE - 8)];
        java.nio.ByteBuffer buffer = java.nio.ByteBuffer.wrap(tail);
        while (buffer.hasRemaining() && channel.read(buffer, readUpTo + buffer.position()) > 0) {
            // reads until the snapshot is full
        }
        tail = java.util.Arrays.copyOf(tail, buffer.position());
        int end = tail.length;
        while (end > 0 && tail[end - 1] != '\n') end--;
        String text = new String(tail, 0, end, StandardCharsets.UTF_8);
        for (String line : text.split("\n", -1)) {
            if (line.isEmpty()) continue;
            // A line cut short by a crash, ended by CUT_SHORT since, is dropped.
            if (line.endsWith(CUT_SHORT)) continue;
            try {
                entry.add(line.split("\t", -1));
            } catch (RuntimeException e) {
                throw new IOException(file + ": malformed entry: " + line);
            }
        }
        readUpTo += end;
        if (locked && end < tail.length) {
            append(channel, CUT_SHORT + "\n");
            readUpTo += tail.length - end + CUT_SHORT.length() + 1;
        }
        return readUpTo;
    }

    private void addMethod(String[] f) {
        if (f.length < 7 || f.length > 8) throw new IllegalArgumentException("fields");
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

    /**
     * A field (F), site (S) or method access (M: id, flags) entry; entries of other kinds are a
     * later version's, and skipped.
     */
    private void addState(String[] f) {
        if (f[0].equals("M")) {
            if (f.length != 3) throw new IllegalArgumentException("fields");
            accessById.putIfAbsent(Integer.parseInt(f[1]), Integer.parseInt(f[2]));
        } else if (f[0].equals("F")) {
            if (f.length != 6) throw new IllegalArgumentException("fields");
            if (!f[5].equals("0") && !f[5].equals("1")) throw new IllegalArgumentException("static");
            Field field = new Field(Integer.parseInt(f[1]), unescape(f[2]), unescape(f[3]), unescape(f[4]),
                    f[5].equals("1"));
            fieldsById.putIfAbsent(field.id, field);
            fieldsByKey.putIfAbsent(fieldKey(field.className, field.name, field.desc, field.isStatic), field);
            nextField = Math.max(nextField, field.id + 1);
        } else if (f[0].equals("S")) {
            if (f.length != 8) throw new IllegalArgumentException("fields");
            String kind = f[2].equals(Site.FIELD) ? Site.FIELD : f[2].equals(Site.ARRAY) ? Site.ARRAY
                    : f[2].equals(Site.NEW) ? Site.NEW : null;
            if (kind == null) throw new IllegalArgumentException("kind");
            Site site = new Site(Integer.parseInt(f[1]), kind, Integer.parseInt(f[3]), Integer.parseInt(f[4]),
                    Integer.parseInt(f[5]), Integer.parseInt(f[6]), f[7].isEmpty() ? null : unescape(f[7]));
            sitesById.putIfAbsent(site.id, site);
            sitesByKey.putIfAbsent(siteKey(site.kind, site.method, site.bci), site);
            nextSite = Math.max(nextSite, site.id + 1);
        }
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

    /** The field of an id; one another collector gave out since is read from the file. */
    synchronized Field field(int id) {
        Field f = fieldsById.get(id);
        if (f == null && id > 0 && catchUpQuietly()) f = fieldsById.get(id);
        return f;
    }

    /** The site of an id; one another collector gave out since is read from the file. */
    synchronized Site site(int id) {
        Site s = sitesById.get(id);
        if (s == null && id > 0 && catchUpQuietly()) s = sitesById.get(id);
        return s;
    }

    private boolean catchUpQuietly() {
        try {
            catchUp(lock != null);
            return true;
        } catch (IOException e) {
            return false;
        }
    }

    /** Whether a method is static, or null where the database does not know its access flags. */
    synchronized Boolean isStatic(int id) {
        Integer access = accessById.get(id);
        if (access == null && id > 0 && catchUpQuietly()) access = accessById.get(id);
        return access == null ? null : (access & 0x0008) != 0;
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
            readUpTo += append(methodsChannel, sb.toString());
            // Access flags after their methods: a reader that meets them has the method already.
            StringBuilder flags = new StringBuilder();
            for (Method m : methods) {
                if (m.access < 0 || accessById.containsKey(m.id)) continue;
                accessById.put(m.id, m.access);
                flags.append("M\t").append(m.id).append('\t').append(m.access).append('\n');
            }
            sitesReadUpTo += append(sitesChannel, flags.toString());
            return null;
        });
    }

    /**
     * The id of a field as an instruction names it; a new one is written by the next
     * storeState() of this exclusive() and forgotten if none comes.
     */
    Field fieldFor(String className, String name, String desc, boolean isStatic) throws IOException {
        return exclusive(() -> {
            String key = fieldKey(className, name, desc, isStatic);
            Field known = fieldsByKey.get(key);
            if (known != null) return known;
            Field f = new Field(nextField++, className, name, desc, isStatic);
            fieldsById.put(f.id, f);
            fieldsByKey.put(key, f);
            pendingFields.add(f);
            return f;
        });
    }

    /**
     * The id of a site: its kind, the method (id) and the original bytecode index; line is the
     * source line there (-1 without a line table), field the field a FIELD site writes, className
     * the class a NEW site creates. New ones are pending as for fieldFor().
     */
    Site siteFor(String kind, int method, int bci, int line, int field, String className) throws IOException {
        return exclusive(() -> {
            String key = siteKey(kind, method, bci);
            Site known = sitesByKey.get(key);
            if (known != null) return known;
            Site s = new Site(nextSite++, kind, method, bci, line, field, className);
            sitesById.put(s.id, s);
            sitesByKey.put(key, s);
            pendingSites.add(s);
            return s;
        });
    }

    /** Writes the fields and sites handed out since the last call. */
    void storeState() throws IOException {
        exclusive(() -> {
            StringBuilder sb = new StringBuilder();
            for (Field f : pendingFields) {
                sb.append("F\t").append(f.id).append('\t').append(escape(f.className)).append('\t')
                        .append(escape(f.name)).append('\t').append(escape(f.desc)).append('\t')
                        .append(f.isStatic ? 1 : 0).append('\n');
            }
            for (Site s : pendingSites) {
                sb.append("S\t").append(s.id).append('\t').append(s.kind).append('\t').append(s.method)
                        .append('\t').append(s.bci).append('\t').append(s.line).append('\t').append(s.field)
                        .append('\t').append(s.className == null ? "" : escape(s.className)).append('\n');
            }
            pendingFields.clear();
            pendingSites.clear();
            sitesReadUpTo += append(sitesChannel, sb.toString());
            return null;
        });
    }

    /** Forgets the fields and sites handed out and not stored: another collector may give their ids out. */
    synchronized void dropPending() {
        for (Field f : pendingFields) {
            fieldsById.remove(f.id);
            fieldsByKey.remove(fieldKey(f.className, f.name, f.desc, f.isStatic));
        }
        for (Site s : pendingSites) {
            sitesById.remove(s.id);
            sitesByKey.remove(siteKey(s.kind, s.method, s.bci));
        }
        pendingFields.clear();
        pendingSites.clear();
    }

    private static long append(FileChannel out, String text) throws IOException {
        byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
        if (bytes.length == 0) return 0;
        java.nio.ByteBuffer buffer = java.nio.ByteBuffer.wrap(bytes);
        long end = out.size();
        while (buffer.hasRemaining()) end += out.write(buffer, end);
        return bytes.length;
    }

    private static String fieldKey(String className, String name, String desc, boolean isStatic) {
        return (isStatic ? "s " : "i ") + className + ' ' + name + ' ' + desc;
    }

    /** Names may hold any character but a few; a tab or a line break must not split an entry. */
    static String escape(String text) {
        if (text.indexOf('\\') < 0 && text.indexOf('\t') < 0 && text.indexOf('\n') < 0 && text.indexOf('\r') < 0) {
            return text;
        }
        return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r");
    }

    static String unescape(String text) {
        if (text.indexOf('\\') < 0) return text;
        StringBuilder sb = new StringBuilder(text.length());
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            if (c != '\\' || i + 1 == text.length()) {
                sb.append(c);
                continue;
            }
            char n = text.charAt(++i);
            sb.append(n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n);
        }
        return sb.toString();
    }

    private static String siteKey(String kind, int method, int bci) {
        return kind + ' ' + method + ' ' + bci;
    }

    /**
     * The record of a class left alone, and why, with an id of its own: the agent caches it with
     * the class, and a later run served from the cache reports the id, so the reason is shown then
     * too. The same class bytes and reason keep their record.
     */
    Method declined(String className, String digest, String reason) throws IOException {
        String why = reason.replace('\t', ' ').replace('\n', ' ').replace('\r', ' ');
        // A record once known is never changed or taken back: a class declined before (every
        // JDK class of every run after the first) is answered without the database's lock, a
        // file lock and two size calls per class.
        synchronized (this) {
            Integer known = byKey.get(key(className, digest, DECLINED, why));
            if (known != null) return byId.get(known);
        }
        // One hold of the lock for the lookup and the store, as for an instrumented class.
        return exclusive(() -> {
            Method m = methodFor(className, digest, DECLINED, why);
            store(digest, List.of(m));
            return m;
        });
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
