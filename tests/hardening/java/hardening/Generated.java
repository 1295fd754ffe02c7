package hardening;

import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.function.Supplier;

/** Classes made from the template by renaming it, each defined by the loader that asks. */
final class Generated {
    static final String TEMPLATE = "Gen_00_0000";
    private static final byte[] template = load();

    private Generated() {}

    private static byte[] load() {
        try (InputStream in = Generated.class.getResourceAsStream(TEMPLATE + ".class")) {
            return in.readAllBytes();
        } catch (Exception e) {
            throw new IllegalStateException("no template class", e);
        }
    }

    /** The simple name of class c of group g: Gen_gg_cccc (g and c are taken modulo 100, 10000). */
    static String simpleName(String group, int c) {
        return "Gen_" + group + "_" + String.format("%04d", c);
    }

    /** The template's bytes with every occurrence of its simple name replaced by the given one. */
    static byte[] bytes(String simpleName) {
        byte[] from = TEMPLATE.getBytes(StandardCharsets.US_ASCII);
        byte[] to = simpleName.getBytes(StandardCharsets.US_ASCII);
        if (to.length != from.length) throw new IllegalArgumentException(simpleName);
        byte[] out = template.clone();
        for (int i = 0; i + from.length <= out.length; i++) {
            boolean match = true;
            for (int j = 0; j < from.length && match; j++) match = out[i + j] == from[j];
            if (match) System.arraycopy(to, 0, out, i, to.length);
        }
        return out;
    }

    static final class Loader extends ClassLoader {
        Loader() {
            super(Generated.class.getClassLoader());
        }

        Class<?> define(String simpleName) {
            byte[] b = bytes(simpleName);
            return defineClass("hardening." + simpleName, b, 0, b.length);
        }
    }

    @SuppressWarnings("unchecked")
    static String value(Class<?> c) throws Exception {
        return ((Supplier<String>) c.getDeclaredConstructor().newInstance()).get();
    }
}
