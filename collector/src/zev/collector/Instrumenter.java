package zev.collector;

import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassVisitor;
import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.Label;
import org.objectweb.asm.MethodVisitor;
import org.objectweb.asm.Opcodes;
import org.objectweb.asm.commons.AdviceAdapter;

/**
 * Entry and exit probes for every method with code: java/zev/Probe.enter(id) on entry, exit(id)
 * before each return and exitThrow(id) in a catch-all handler that rethrows. Classes it will not
 * touch get a reason instead; the agent then keeps their own bytes.
 */
final class Instrumenter {
    static final String PROBE = "java/zev/Probe";

    /**
     * Instrumented bytes and the traced ids, or a reason for leaving the class alone. A class left
     * alone is answered with its own bytes and the id of its decline record, when it has one.
     */
    static final class Result {
        final byte[] bytes;
        final int[] ids;
        final String declined;

        private Result(byte[] bytes, int[] ids, String declined) {
            this.bytes = bytes;
            this.ids = ids;
            this.declined = declined;
        }

        static Result declined(String why) {
            return new Result(null, new int[0], why);
        }
    }

    private static final String[] CORE = {"java/", "javax/", "jdk/", "sun/", "com/sun/", "org/w3c/",
        "org/xml/", "org/ietf/", "org/jcp/"};

    private final StructureDb db;

    Instrumenter(StructureDb db) {
        this.db = db;
    }

    Result instrument(String className, byte[] classBytes) {
        Result r = probed(className, classBytes);
        // Empty bytes cannot be answered as they are: 0 is the reply for "unchanged".
        if (r.declined == null || classBytes.length == 0) return r;
        try {
            StructureDb.Method record = db.declined(className, md5(classBytes), r.declined);
            return new Result(classBytes, new int[] {record.id}, r.declined);
        } catch (java.io.IOException e) {
            return Result.declined(r.declined + "; its record cannot be written (" + e.getMessage() + ")");
        }
    }

    private Result probed(String className, byte[] classBytes) {
        if (className.startsWith("java/zev/") || className.startsWith("zev/agent/")) {
            return Result.declined("part of the tracing runtime");
        }
        for (String prefix : CORE) {
            // The runtime itself runs on these, and the VM runs them before the runtime is ready.
            if (className.startsWith(prefix)) return Result.declined("a JDK class");
        }
        ClassReader reader;
        try {
            reader = new ClassReader(classBytes);
        } catch (RuntimeException | StackOverflowError e) {
            return Result.declined("unreadable class file (" + e.getMessage() + ")");
        }
        if ((reader.getAccess() & Opcodes.ACC_MODULE) != 0) return Result.declined("a module descriptor");
        if (!reader.getClassName().equals(className)) {
            return Result.declined("its bytes define " + reader.getClassName());
        }
        try {
            // One lock for the whole class: its new ids are taken and stored before another
            // collector on the same database can give them out.
            return db.exclusive(() -> instrument(className, classBytes, reader));
        } catch (java.io.IOException | java.io.UncheckedIOException e) {
            return Result.declined("the structure database cannot be written (" + e.getMessage() + ")");
        }
    }

    private Result instrument(String className, byte[] classBytes, ClassReader reader) throws java.io.IOException {
        String digest = md5(classBytes);
        List<StructureDb.Method> methods = new ArrayList<>();
        // Labels of line numbers, resolved to offsets in the written class once it is written.
        Map<StructureDb.Method, List<Object[]>> lines = new HashMap<>();
        byte[] out;
        ProbeInserter inserter;
        try {
            ClassWriter writer = new ClassWriter(reader, ClassWriter.COMPUTE_MAXS);
            inserter = new ProbeInserter(writer, className, digest, methods, lines);
            reader.accept(inserter, ClassReader.EXPAND_FRAMES);
            if (inserter.alreadyInstrumented) return Result.declined("already instrumented");
            if (methods.isEmpty()) return Result.declined("no method with code");
            out = writer.toByteArray();
        } catch (java.io.UncheckedIOException e) {
            throw e;
        } catch (RuntimeException | StackOverflowError e) {
            // MethodTooLargeException among them: the probes may push a method past 64 KB.
            return Result.declined("ASM cannot instrument it (" + e + ")");
        }
        resolveLines(methods, lines);
        Map<String, List<Integer>> originalOffsets = BytecodeWalk.instructionOffsets(reader, classBytes);
        for (Map.Entry<StructureDb.Method, MethodProbe> e : inserter.rethrows.entrySet()) {
            StructureDb.Method m = e.getKey();
            m.bcis = bciMap(e.getValue().markers, originalOffsets.get(m.name + m.desc));
        }
        for (Map.Entry<StructureDb.Method, MethodProbe> e : inserter.rethrows.entrySet()) {
            // The handler's rethrow raises the exception again in the VM: the reports skip it.
            if (e.getValue().started) e.getKey().rethrowAt = e.getValue().rethrow.getOffset();
        }
        db.store(digest, methods);
        int[] ids = new int[methods.size()];
        for (int i = 0; i < ids.length; i++) ids[i] = methods.get(i).id;
        return new Result(out, ids, null);
    }

    private final class ProbeInserter extends ClassVisitor {
        final String className;
        final String digest;
        final List<StructureDb.Method> methods;
        final Map<StructureDb.Method, List<Object[]>> lines;
        final Map<StructureDb.Method, MethodProbe> rethrows = new HashMap<>();
        boolean frames;
        boolean alreadyInstrumented;

        ProbeInserter(ClassVisitor next, String className, String digest, List<StructureDb.Method> methods,
                Map<StructureDb.Method, List<Object[]>> lines) {
            super(Opcodes.ASM9, next);
            this.lines = lines;
            this.className = className;
            this.digest = digest;
            this.methods = methods;
        }

        @Override
        public void visit(int version, int access, String name, String signature, String superName,
                String[] interfaces) {
            // Stack map frames exist from class version 50 on; older classes are verified without.
            frames = (version & 0xFFFF) >= Opcodes.V1_6;
            super.visit(version, access, name, signature, superName, interfaces);
        }

        @Override
        public MethodVisitor visitMethod(int access, String name, String desc, String signature,
                String[] exceptions) {
            MethodVisitor mv = super.visitMethod(access, name, desc, signature, exceptions);
            if ((access & (Opcodes.ACC_ABSTRACT | Opcodes.ACC_NATIVE)) != 0) return mv;
            StructureDb.Method m;
            try {
                m = db.methodFor(className, digest, name, desc);
            } catch (java.io.IOException e) {
                throw new java.io.UncheckedIOException(e);
            }
            methods.add(m);
            List<Object[]> methodLines = new ArrayList<>();
            lines.put(m, methodLines);
            MethodProbe probe = new MethodProbe(mv, access, name, desc, m.id, frames, this, methodLines);
            rethrows.put(m, probe);
            return probe;
        }
    }

    private static final class MethodProbe extends AdviceAdapter {
        private final int id;
        private final boolean constructor;
        private final boolean frames;
        private final ProbeInserter owner;
        private final List<Object[]> lines;
        private final Label start = new Label();
        final Label rethrow = new Label();
        private boolean started;
        // One label before each of the method's own instructions, in order: where it went.
        final List<Label> markers = new ArrayList<>();
        private Label pendingExit;

        MethodProbe(MethodVisitor mv, int access, String name, String desc, int id, boolean frames,
                ProbeInserter owner, List<Object[]> lines) {
            super(Opcodes.ASM9, mv, access, name, desc);
            this.lines = lines;
            this.id = id;
            this.constructor = name.equals("<init>");
            this.frames = frames;
            this.owner = owner;
        }

        @Override
        public void visitCode() {
            super.visitCode();
            // In a constructor the entry probe comes before super(): it touches no local, so the
            // verifier takes it; the handler can only cover what follows super().
            if (constructor) probe("enter");
        }

        @Override
        protected void onMethodEnter() {
            if (!constructor) probe("enter");
            mv.visitLabel(start);
            started = true;
        }

        @Override
        protected void onMethodExit(int opcode) {
            if (opcode != ATHROW) probe("exit");
            // The return or throw itself comes after its exit probe.
            if (pendingExit != null) mv.visitLabel(pendingExit);
            pendingExit = null;
        }

        private void markInstruction() {
            Label l = new Label();
            markers.add(l);
            mv.visitLabel(l);
        }

        @Override
        public void visitInsn(int opcode) {
            boolean exit = (opcode >= IRETURN && opcode <= RETURN) || opcode == ATHROW;
            if (exit && (started || !constructor)) {
                pendingExit = new Label();
                markers.add(pendingExit);
            } else {
                markInstruction();
            }
            super.visitInsn(opcode);
        }

        @Override
        public void visitIntInsn(int opcode, int operand) {
            markInstruction();
            super.visitIntInsn(opcode, operand);
        }

        @Override
        public void visitVarInsn(int opcode, int var) {
            markInstruction();
            super.visitVarInsn(opcode, var);
        }

        @Override
        public void visitTypeInsn(int opcode, String type) {
            markInstruction();
            super.visitTypeInsn(opcode, type);
        }

        @Override
        public void visitFieldInsn(int opcode, String owner, String name, String desc) {
            markInstruction();
            super.visitFieldInsn(opcode, owner, name, desc);
        }

        @Override
        public void visitMethodInsn(int opcode, String owner, String name, String desc, boolean itf) {
            if (PROBE.equals(owner)) this.owner.alreadyInstrumented = true;
            markInstruction();
            super.visitMethodInsn(opcode, owner, name, desc, itf);
        }

        @Override
        public void visitInvokeDynamicInsn(String name, String desc, org.objectweb.asm.Handle bsm, Object... args) {
            markInstruction();
            super.visitInvokeDynamicInsn(name, desc, bsm, args);
        }

        @Override
        public void visitJumpInsn(int opcode, Label label) {
            markInstruction();
            super.visitJumpInsn(opcode, label);
        }

        @Override
        public void visitLdcInsn(Object value) {
            markInstruction();
            super.visitLdcInsn(value);
        }

        @Override
        public void visitIincInsn(int var, int increment) {
            markInstruction();
            super.visitIincInsn(var, increment);
        }

        @Override
        public void visitTableSwitchInsn(int min, int max, Label dflt, Label... labels) {
            markInstruction();
            super.visitTableSwitchInsn(min, max, dflt, labels);
        }

        @Override
        public void visitLookupSwitchInsn(Label dflt, int[] keys, Label[] labels) {
            markInstruction();
            super.visitLookupSwitchInsn(dflt, keys, labels);
        }

        @Override
        public void visitMultiANewArrayInsn(String desc, int dims) {
            markInstruction();
            super.visitMultiANewArrayInsn(desc, dims);
        }

        @Override
        public void visitLineNumber(int line, Label startLabel) {
            lines.add(new Object[] {startLabel, line});
            super.visitLineNumber(line, startLabel);
        }

        @Override
        public void visitMaxs(int maxStack, int maxLocals) {
            if (started) {
                Label handler = new Label();
                // Added last, so every handler of the method's own comes first.
                mv.visitTryCatchBlock(start, handler, handler, null);
                mv.visitLabel(handler);
                if (frames) {
                    mv.visitFrame(Opcodes.F_NEW, 0, new Object[0], 1, new Object[] {"java/lang/Throwable"});
                }
                probe("exitThrow");
                mv.visitLabel(rethrow);
                mv.visitInsn(ATHROW);
            }
            super.visitMaxs(maxStack, maxLocals);
        }

        private void probe(String which) {
            if (id >= -1 && id <= 5) mv.visitInsn(ICONST_0 + id);
            else if (id >= Byte.MIN_VALUE && id <= Byte.MAX_VALUE) mv.visitIntInsn(BIPUSH, id);
            else if (id >= Short.MIN_VALUE && id <= Short.MAX_VALUE) mv.visitIntInsn(SIPUSH, id);
            else mv.visitLdcInsn(id);
            mv.visitMethodInsn(INVOKESTATIC, PROBE, which, "(I)V", false);
        }
    }

    /** Line tables of the written methods: the agent reports exceptions by their bytecode index. */
    private static void resolveLines(List<StructureDb.Method> methods, Map<StructureDb.Method, List<Object[]>> lines) {
        for (StructureDb.Method m : methods) {
            List<Object[]> found = lines.get(m);
            if (found == null) continue;
            List<int[]> pairs = new ArrayList<>();
            for (Object[] l : found) pairs.add(new int[] {((Label) l[0]).getOffset(), (Integer) l[1]});
            pairs.sort((a, b) -> Integer.compare(a[0], b[0]));
            int[] flat = new int[pairs.size() * 2];
            for (int i = 0; i < pairs.size(); i++) {
                flat[2 * i] = pairs.get(i)[0];
                flat[2 * i + 1] = pairs.get(i)[1];
            }
            m.lines = flat;
        }
    }

    /**
     * Pairs (instrumented bci, original bci) where a run of instructions moved by one amount
     * starts; null when the two lists do not line up (the map is then unknown, not wrong).
     */
    static int[] bciMap(List<Label> markers, List<Integer> original) {
        if (original == null || original.size() != markers.size()) return null;
        List<Integer> pairs = new ArrayList<>();
        int shift = Integer.MIN_VALUE;
        for (int i = 0; i < markers.size(); i++) {
            int at;
            try {
                at = markers.get(i).getOffset();
            } catch (IllegalStateException e) {
                return null;
            }
            int from = original.get(i);
            if (at - from != shift) {
                pairs.add(at);
                pairs.add(from);
                shift = at - from;
            }
        }
        int[] flat = new int[pairs.size()];
        for (int i = 0; i < flat.length; i++) flat[i] = pairs.get(i);
        return flat;
    }

    static String md5(byte[] bytes) {
        try {
            byte[] d = MessageDigest.getInstance("MD5").digest(bytes);
            StringBuilder sb = new StringBuilder();
            for (byte b : d) sb.append(String.format("%02x", b));
            return sb.toString();
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException(e);
        }
    }
}
