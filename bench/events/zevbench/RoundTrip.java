package zevbench;

import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.List;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassWriter;

/**
 * A call-heavy real workload: ASM parses every class of a jar and writes it back, PASSES times.
 * A ClassWriter without the reader visits every instruction, so nearly all the calls are ASM's.
 * Prints the number of classes and a digest of the bytes written, the same with or without
 * tracing.
 *
 *   java -cp asm.jar:. zevbench.RoundTrip JAR [PASSES]
 */
public final class RoundTrip {
  public static void main(String[] args) throws Exception {
    int passes = args.length > 1 ? Integer.parseInt(args[1]) : 1;
    List<byte[]> classes = new ArrayList<>();
    try (ZipFile jar = new ZipFile(args[0])) {
      for (Enumeration<? extends ZipEntry> e = jar.entries(); e.hasMoreElements(); ) {
        ZipEntry entry = e.nextElement();
        String name = entry.getName();
        if (!name.endsWith(".class") || name.endsWith("module-info.class")) continue;
        try (InputStream in = jar.getInputStream(entry)) {
          ByteArrayOutputStream bytes = new ByteArrayOutputStream();
          byte[] buffer = new byte[8192];
          for (int n; (n = in.read(buffer)) > 0; ) bytes.write(buffer, 0, n);
          classes.add(bytes.toByteArray());
        }
      }
    }
    long digest = 0;
    for (int pass = 0; pass < passes; pass++) {
      for (byte[] b : classes) {
        ClassWriter writer = new ClassWriter(0);
        new ClassReader(b).accept(writer, 0);
        byte[] out = writer.toByteArray();
        digest = digest * 31 + out.length + out[out.length / 2];
      }
    }
    System.out.println("classes " + classes.size() + " passes " + passes + " digest " + digest);
  }
}
