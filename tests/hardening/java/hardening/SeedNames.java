package hardening;

import java.io.PrintWriter;
import java.net.URI;
import java.nio.file.FileSystem;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.stream.Stream;

/**
 * The VM's own names for class files. "define DIR": each class file of DIR is defined by a
 * fresh loader without a name; one line "ACCEPTED file name" or "REJECTED file reason" each.
 * "image OUT": every class of the runtime image's java.base goes to OUT/n.class, and
 * OUT/names lists "n name", the name the image knows it by.
 */
public final class SeedNames {
    private SeedNames() {}

    /** Finds the classes a seed needs among the other seeds: the one the VM names so. */
    static final class SeedLoader extends ClassLoader {
        private final List<byte[]> seeds;

        SeedLoader(List<byte[]> seeds) {
            super(SeedNames.class.getClassLoader());
            this.seeds = seeds;
        }

        Class<?> defineUnnamed(byte[] b) {
            return defineClass(null, b, 0, b.length);
        }

        @Override
        protected Class<?> findClass(String name) throws ClassNotFoundException {
            for (byte[] b : seeds) {
                try {
                    return defineClass(name, b, 0, b.length);
                } catch (LinkageError wrongName) {
                    // not this one
                }
            }
            throw new ClassNotFoundException(name);
        }
    }

    public static void main(String[] args) throws Exception {
        if (args[0].equals("define")) {
            List<Path> files = new ArrayList<>();
            try (Stream<Path> s = Files.list(Path.of(args[1]))) {
                s.filter(p -> p.toString().endsWith(".class")).forEach(files::add);
            }
            Collections.sort(files);
            List<byte[]> all = new ArrayList<>();
            for (Path p : files) all.add(Files.readAllBytes(p));
            for (int i = 0; i < files.size(); i++) {
                try {
                    Class<?> c = new SeedLoader(all).defineUnnamed(all.get(i));
                    System.out.println("ACCEPTED " + files.get(i).getFileName() + " "
                            + c.getName().replace('.', '/'));
                } catch (Throwable e) {
                    System.out.println("REJECTED " + files.get(i).getFileName() + " "
                            + e.getClass().getName());
                }
            }
        } else {
            Path out = Path.of(args[1]);
            FileSystem jrt = FileSystems.getFileSystem(URI.create("jrt:/"));
            Path base = jrt.getPath("/modules/java.base");
            List<Path> classes = new ArrayList<>();
            try (Stream<Path> s = Files.walk(base)) {
                s.filter(p -> p.toString().endsWith(".class"))
                        .filter(p -> !p.getFileName().toString().equals("module-info.class"))
                        .forEach(classes::add);
            }
            try (PrintWriter names = new PrintWriter(Files.newBufferedWriter(out.resolve("names")))) {
                for (int i = 0; i < classes.size(); i++) {
                    String rel = base.relativize(classes.get(i)).toString();
                    Files.write(out.resolve(i + ".class"), Files.readAllBytes(classes.get(i)));
                    names.println(i + " " + rel.substring(0, rel.length() - ".class".length()));
                }
            }
            System.out.println("image classes=" + classes.size());
        }
    }
}
