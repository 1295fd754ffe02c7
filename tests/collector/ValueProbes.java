import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Enumeration;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipOutputStream;
import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassVisitor;
import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.MethodVisitor;
import org.objectweb.asm.Opcodes;

/**
 * A copy of the runtime's jar whose java/zev/Probe has the value and state probes: where the
 * runtime lacks them, each value probe passes its method id on to the calls probe of its kind
 * (so the summary still counts every call) and the state probes do nothing. A runtime that has
 * them is copied as it is. Run on the collector's jar, which holds ASM:
 *   java -cp zev-collector.jar ValueProbes.java RUNTIME_JAR OUT_JAR
 */
public final class ValueProbes {
    private static final String PROBE = "java/zev/Probe.class";

    public static void main(String[] args) throws IOException {
        try (ZipFile in = new ZipFile(args[0]);
                ZipOutputStream out = new ZipOutputStream(Files.newOutputStream(Path.of(args[1])))) {
            for (Enumeration<? extends ZipEntry> e = in.entries(); e.hasMoreElements(); ) {
                ZipEntry entry = e.nextElement();
                byte[] bytes;
                try (InputStream s = in.getInputStream(entry)) {
                    bytes = s.readAllBytes();
                }
                if (entry.getName().equals(PROBE)) bytes = withValueProbes(bytes);
                out.putNextEntry(new ZipEntry(entry.getName()));
                out.write(bytes);
                out.closeEntry();
            }
        }
    }

    private static byte[] withValueProbes(byte[] probe) {
        boolean[] has = new boolean[2];
        new ClassReader(probe).accept(new ClassVisitor(Opcodes.ASM9) {
            @Override
            public MethodVisitor visitMethod(int access, String name, String desc, String sig, String[] ex) {
                if (name.equals("enterValues")) has[0] = true;
                if (name.equals("<clinit>")) has[1] = true;
                return null;
            }
        }, ClassReader.SKIP_CODE);
        if (has[0]) return probe;
        if (has[1]) throw new IllegalStateException("java/zev/Probe has a static initialiser and no value probes");
        ClassReader reader = new ClassReader(probe);
        ClassWriter w = new ClassWriter(reader, ClassWriter.COMPUTE_MAXS);
        reader.accept(w, 0);
        int pub = Opcodes.ACC_PUBLIC | Opcodes.ACC_STATIC;
        w.visitField(pub | Opcodes.ACC_FINAL, "VOID", "Ljava/lang/Object;", null, null).visitEnd();
        MethodVisitor init = w.visitMethod(Opcodes.ACC_STATIC, "<clinit>", "()V", null, null);
        init.visitCode();
        init.visitTypeInsn(Opcodes.NEW, "java/lang/Object");
        init.visitInsn(Opcodes.DUP);
        init.visitMethodInsn(Opcodes.INVOKESPECIAL, "java/lang/Object", "<init>", "()V", false);
        init.visitFieldInsn(Opcodes.PUTSTATIC, "java/zev/Probe", "VOID", "Ljava/lang/Object;");
        init.visitInsn(Opcodes.RETURN);
        init.visitMaxs(0, 0);
        init.visitEnd();
        String[][] forwards = {
            {"enterValues", "(ILjava/lang/Object;[Ljava/lang/Object;)V", "enter"},
            {"exitValue", "(ILjava/lang/Object;)V", "exit"},
            {"exitThrowValue", "(ILjava/lang/Throwable;)V", "exitThrow"},
            {"putField", "(Ljava/lang/Object;Ljava/lang/Object;I)V", null},
            {"putArray", "(Ljava/lang/Object;ILjava/lang/Object;I)V", null},
            {"created", "(Ljava/lang/Object;I)V", null},
        };
        for (String[] f : forwards) {
            MethodVisitor mv = w.visitMethod(pub, f[0], f[1], null, null);
            mv.visitCode();
            if (f[2] != null) {
                mv.visitVarInsn(Opcodes.ILOAD, 0);
                mv.visitMethodInsn(Opcodes.INVOKESTATIC, "java/zev/Probe", f[2], "(I)V", false);
            }
            mv.visitInsn(Opcodes.RETURN);
            mv.visitMaxs(0, 0);
            mv.visitEnd();
        }
        w.visitEnd();
        return w.toByteArray();
    }
}
