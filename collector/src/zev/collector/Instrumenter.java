package zev.collector;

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
import org.objectweb.asm.Type;
import org.objectweb.asm.commons.AdviceAdapter;
import org.objectweb.asm.commons.AnalyzerAdapter;

/**
 * Entry and exit probes for every method with code: java/zev/Probe.enter(id) on entry, exit(id)
 * before each return and exitThrow(id) in a catch-all handler that rethrows. Recording values,
 * the entry and exit probes take the receiver, the arguments, the result and the thrown object
 * instead; recording state, probes also report each field write, array element write and
 * creation, with the id of its site. Classes it will not touch get a reason instead; the agent
 * then keeps their own bytes.
 */
final class Instrumenter {
    static final String PROBE = "java/zev/Probe";

    /** What a run records; each level has the probes of the one before it, or their value forms. */
    enum Level {
        CALLS, VALUES, STATE;

        /** The level of its name as the options give it (calls, values, state), or null. */
        static Level of(String name) {
            for (Level l : values()) if (l.label().equals(name)) return l;
            return null;
        }

        String label() {
            return name().toLowerCase(java.util.Locale.ROOT);
        }
    }

    /**
     * Instrumented bytes and the traced ids, or a reason for leaving the class alone. A class left
     * alone is answered with its own bytes and the id of its decline record, when it has one.
     */
    static final class Result {
        final byte[] bytes;
        final int[] ids;
        final String declined;
        String md5;  // of the class's own bytes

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
    private final Level level;
    private final String probe;
    private final boolean exceptionProbes;

    Instrumenter(StructureDb db) {
        this(db, Level.CALLS, PROBE);
    }

    /** probe: the class the probes are called on (internal name); tests name a recording stand-in. */
    Instrumenter(StructureDb db, Level level, String probe) {
        this(db, level, probe, false);
    }

    /**
     * exceptionProbes: the exceptions of traced code are recorded by the probes: thrown(t, id,
     * bci) before each athrow of the method's own, caught(t, id, bci) at the entry of each of its
     * handlers, and caught(t, id, -1) in the catch-all before its exit by exception.
     */
    Instrumenter(StructureDb db, Level level, String probe, boolean exceptionProbes) {
        this.db = db;
        this.level = level;
        this.probe = probe;
        this.exceptionProbes = exceptionProbes;
    }

    Result instrument(String className, byte[] classBytes) {
        String md5 = md5(classBytes);
        Result r = probed(className, classBytes, md5);
        // Empty bytes cannot be answered as they are: 0 is the reply for "unchanged".
        if (r.declined != null && classBytes.length > 0) {
            try {
                StructureDb.Method record = db.declined(className, md5, r.declined);
                r = new Result(classBytes, new int[] {record.id}, r.declined);
            } catch (java.io.IOException e) {
                r = Result.declined(r.declined + "; its record cannot be written (" + e.getMessage() + ")");
            }
        }
        r.md5 = md5;
        return r;
    }

    private Result probed(String className, byte[] classBytes, String md5) {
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
            return db.exclusive(() -> instrument(className, classBytes, md5, reader));
        } catch (java.io.IOException | java.io.UncheckedIOException e) {
            return Result.declined("the structure database cannot be written (" + e.getMessage() + ")");
        }
    }

    private Result instrument(String className, byte[] classBytes, String md5, ClassReader reader)
            throws java.io.IOException {
        try {
            return probe(className, classBytes, md5, reader);
        } finally {
            // Fields and sites of a class left alone are not kept: their ids may go to others.
            db.dropPending();
        }
    }

    private Result probe(String className, byte[] classBytes, String md5, ClassReader reader)
            throws java.io.IOException {
        // Each level, with or without exception probes, gives other instrumented methods, with
        // their own index maps: their methods get ids of their own, so that the exception events
        // of the VM, which name an index of the instrumented method, are mapped by the bytes
        // that raised them.
        String digest = md5 + (level == Level.CALLS ? "" : "+" + level.label())
                + (exceptionProbes ? "+exceptions" : "");
        List<StructureDb.Method> methods;
        // Labels of line numbers, resolved to offsets in the written class once it is written.
        Map<StructureDb.Method, List<Object[]>> lines;
        byte[] out;
        ProbeInserter inserter;
        // A method that its probes push past 64 KB gets those of the level below instead.
        Map<String, Level> lowered = new HashMap<>();
        while (true) {
            methods = new ArrayList<>();
            lines = new HashMap<>();
            try {
                Map<String, BytecodeWalk.Code> code = BytecodeWalk.code(reader, classBytes);
                ClassWriter writer = new ClassWriter(reader, ClassWriter.COMPUTE_MAXS);
                inserter = new ProbeInserter(writer, className, digest, methods, lines, code, lowered);
                reader.accept(inserter, ClassReader.EXPAND_FRAMES);
                if (inserter.alreadyInstrumented) return Result.declined("already instrumented");
                if (methods.isEmpty()) return Result.declined("no method with code");
                out = writer.toByteArray();
                break;
            } catch (org.objectweb.asm.MethodTooLargeException e) {
                String key = e.getMethodName() + e.getDescriptor();
                Level now = lowered.getOrDefault(key, level);
                if (now == Level.CALLS) return Result.declined("ASM cannot instrument it (" + e + ")");
                lowered.put(key, Level.values()[now.ordinal() - 1]);
                // The ids of this attempt are not kept; the next one takes its own.
                db.dropPending();
            } catch (java.io.UncheckedIOException e) {
                throw e;
            } catch (RuntimeException | StackOverflowError e) {
                return Result.declined("ASM cannot instrument it (" + e + ")");
            }
        }
        resolveLines(methods, lines);
        for (Map.Entry<StructureDb.Method, MethodProbe> e : inserter.rethrows.entrySet()) {
            StructureDb.Method m = e.getKey();
            m.bcis = bciMap(e.getValue().markers, e.getValue().original);
        }
        for (Map.Entry<StructureDb.Method, MethodProbe> e : inserter.rethrows.entrySet()) {
            // The handler's rethrow raises the exception again in the VM: the reports skip it.
            if (e.getValue().started) e.getKey().rethrowAt = e.getValue().rethrow.getOffset();
        }
        db.store(digest, methods);
        db.storeState();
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
        final Map<String, BytecodeWalk.Code> code;
        final Map<String, Level> lowered;
        boolean frames;
        // From version 51 on there is no jsr or ret, and every jump target has its frame: the
        // types on the stack are known at every instruction.
        boolean typed;
        boolean alreadyInstrumented;

        ProbeInserter(ClassVisitor next, String className, String digest, List<StructureDb.Method> methods,
                Map<StructureDb.Method, List<Object[]>> lines, Map<String, BytecodeWalk.Code> code,
                Map<String, Level> lowered) {
            super(Opcodes.ASM9, next);
            this.lowered = lowered;
            this.lines = lines;
            this.className = className;
            this.digest = digest;
            this.methods = methods;
            this.code = code;
        }

        @Override
        public void visit(int version, int access, String name, String signature, String superName,
                String[] interfaces) {
            // Stack map frames exist from class version 50 on; older classes are verified without.
            frames = (version & 0xFFFF) >= Opcodes.V1_6;
            typed = (version & 0xFFFF) >= Opcodes.V1_7;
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
            m.access = access;
            methods.add(m);
            List<Object[]> methodLines = new ArrayList<>();
            lines.put(m, methodLines);
            Level chosen = lowered.getOrDefault(name + desc, level);
            AnalyzerAdapter types = null;
            // The thrown probe's guard rejoins the program's code with its frame: the types at
            // each athrow come from the analyser (only where there is an athrow: it costs).
            BytecodeWalk.Code walked = code.get(name + desc);
            boolean throwsOwn = walked == null || walked.throwsOwn;
            if ((chosen == Level.STATE || (exceptionProbes && throwsOwn)) && typed) {
                types = new AnalyzerAdapter(className, access, name, desc, mv);
                mv = types;
            }
            Below below = new Below(mv);
            MethodProbe probe = new MethodProbe(below, access, name, desc, m.id, chosen, this, methodLines,
                    code.get(name + desc), types);
            rethrows.put(m, probe);
            return probe;
        }
    }

    private final class MethodProbe extends AdviceAdapter {
        private final int id;
        private final Level level;
        private final boolean constructor;
        private final boolean isStatic;
        private final ProbeInserter owner;
        private final List<Object[]> lines;
        private final Label start = new Label();
        final Label rethrow = new Label();
        private boolean started;
        // One label before each of the method's own instructions, in order: where it went.
        final List<Label> markers = new ArrayList<>();
        // Where each instruction was in the method as compiled (null: unknown).
        final int[] original;
        private final boolean writesLocalZero;
        private Label pendingExit;
        // Recording state: the types on the stack (null for classes without them), the line of
        // the instruction at hand, the site of each object created and not yet initialised.
        private final AnalyzerAdapter types;
        private int line = -1;
        private final Map<Object, Integer> newSites = new HashMap<>();
        // Locals that hold a value while its write is reported, one per kind, made when first needed.
        private final Map<Integer, Integer> scratch = new HashMap<>();
        // The method's own handlers, and whether the next instruction is the first of one.
        private final java.util.Set<Label> handlers = new java.util.HashSet<>();
        private boolean handlerNext;
        // What the code below sees (the method's own handler entries held back, the last frame),
        // the guards of the exception probes' calls, and the local that keeps their throwable.
        private final Below below;
        private final List<Guard> guards = new ArrayList<>();
        private int keptThrowable = -1;

        MethodProbe(MethodVisitor mv, int access, String name, String desc, int id, Level level, ProbeInserter owner,
                List<Object[]> lines, BytecodeWalk.Code code, AnalyzerAdapter types) {
            super(Opcodes.ASM9, mv, access, name, desc);
            this.level = level;
            this.lines = lines;
            this.id = id;
            this.constructor = name.equals("<init>");
            this.isStatic = (access & Opcodes.ACC_STATIC) != 0;
            this.owner = owner;
            this.original = code == null ? null : code.offsets;
            this.writesLocalZero = code == null || code.writesLocalZero;
            this.types = types;
            this.below = (Below) mv;
        }

        @Override
        public void visitCode() {
            super.visitCode();
            // In a constructor the entry probe comes before super(): it touches no local but the
            // arguments, so the verifier takes it; the handler can only cover what follows super().
            if (constructor) enterProbe();
        }

        @Override
        protected void onMethodEnter() {
            if (!constructor) enterProbe();
            mv.visitLabel(start);
            started = true;
        }

        private void enterProbe() {
            if (level == Level.CALLS) {
                probe("enter");
                return;
            }
            push(id);
            // A constructor's this is not initialised yet: the verifier lets it go nowhere.
            if (isStatic || constructor) mv.visitInsn(ACONST_NULL);
            else mv.visitVarInsn(ALOAD, 0);
            Type[] args = Type.getArgumentTypes(methodDesc);
            push(args.length);
            newArray(Type.getObjectType("java/lang/Object"));
            for (int i = 0; i < args.length; i++) {
                mv.visitInsn(DUP);
                push(i);
                loadArg(i);
                boxed(args[i], false);
                mv.visitInsn(AASTORE);
            }
            mv.visitMethodInsn(INVOKESTATIC, probe, "enterValues", "(ILjava/lang/Object;[Ljava/lang/Object;)V", false);
        }

        @Override
        protected void onMethodExit(int opcode) {
            if (opcode != ATHROW) exitProbe(opcode);
            // The return or throw itself comes after its exit probe.
            if (pendingExit != null) mv.visitLabel(pendingExit);
            pendingExit = null;
        }

        private void exitProbe(int opcode) {
            if (level == Level.CALLS) {
                probe("exit");
                return;
            }
            if (opcode == RETURN) {
                push(id);
                if (!constructor) mv.visitFieldInsn(GETSTATIC, probe, "VOID", "Ljava/lang/Object;");
                // Code that stores into local 0 may have put something else there.
                else if (writesLocalZero) mv.visitInsn(ACONST_NULL);
                else mv.visitVarInsn(ALOAD, 0);
            } else {
                Type result = Type.getReturnType(methodDesc);
                mv.visitInsn(result.getSize() == 2 ? DUP2 : DUP);
                boxed(result, true);
                push(id);
                mv.visitInsn(SWAP);
            }
            mv.visitMethodInsn(INVOKESTATIC, probe, "exitValue", "(ILjava/lang/Object;)V", false);
        }

        /**
         * Boxes the value on the stack, narrowed to its type first as a store or a return
         * narrows it (the int on the stack may hold more than a byte; Byte.valueOf would fail).
         */
        private void boxed(Type t, boolean narrowBoolean) {
            switch (t.getSort()) {
                case Type.BOOLEAN:
                    if (narrowBoolean) {
                        mv.visitInsn(ICONST_1);
                        mv.visitInsn(IAND);
                    }
                    break;
                case Type.BYTE: mv.visitInsn(I2B); break;
                case Type.CHAR: mv.visitInsn(I2C); break;
                case Type.SHORT: mv.visitInsn(I2S); break;
                case Type.OBJECT: case Type.ARRAY: return;
                default: break;
            }
            valueOf(t);
        }

        private void markInstruction() {
            Label l = new Label();
            markers.add(l);
            mv.visitLabel(l);
        }

        /** The original bytecode index of the instruction about to be visited. */
        private int originalBci() {
            int at = markers.size();
            return original != null && at < original.length ? original[at] : -1;
        }

        private int site(String kind, int field, String created) {
            try {
                return db.siteFor(kind, id, originalBci(), line, field, created).id;
            } catch (java.io.IOException e) {
                throw new java.io.UncheckedIOException(e);
            }
        }

        private int scratch(Type t) {
            int sort = t.getSort() == Type.ARRAY ? Type.OBJECT : t.getSort() < Type.INT ? Type.INT : t.getSort();
            Integer local = scratch.get(sort);
            if (local == null) {
                local = newLocal(sort == Type.OBJECT ? Type.getObjectType("java/lang/Object") : t);
                scratch.put(sort, local);
            }
            return local;
        }

        @Override
        protected void updateNewLocals(Object[] newLocals) {
            // The scratch locals live between two instructions of straight code: every frame
            // leaves them unset, so no path needs to have set them.
            java.util.Arrays.fill(newLocals, TOP);
        }

        /** The stack entry at depth (0: the top), as the verifier types it; null if not known. */
        private Object stackType(int depth) {
            if (types == null || types.stack == null || types.stack.size() <= depth) return null;
            return types.stack.get(types.stack.size() - 1 - depth);
        }

        @Override
        public void visitInsn(int opcode) {
            handlerEntry();
            if (opcode == ATHROW && exceptionProbes) thrownProbe(originalBci());
            boolean exit = (opcode >= IRETURN && opcode <= RETURN) || opcode == ATHROW;
            Type stored = level == Level.STATE && opcode >= IASTORE && opcode <= SASTORE ? arrayWrite(opcode) : null;
            if (exit && (started || !constructor)) {
                pendingExit = new Label();
                markers.add(pendingExit);
            } else {
                markInstruction();
            }
            super.visitInsn(opcode);
            if (stored != null) arrayWritten(stored);
        }

        private int arraySite;

        /**
         * The store's operands kept for putArray, which follows the store: a store that fails
         * (out of bounds, a null array, a value of the wrong class) wrote nothing and is not
         * reported. The stack is array, index, value; left as array, index, array, index, value.
         */
        private Type arrayWrite(int opcode) {
            Type element;
            switch (opcode) {
                case IASTORE: element = Type.INT_TYPE; break;
                case LASTORE: element = Type.LONG_TYPE; break;
                case FASTORE: element = Type.FLOAT_TYPE; break;
                case DASTORE: element = Type.DOUBLE_TYPE; break;
                case AASTORE: element = Type.getObjectType("java/lang/Object"); break;
                case BASTORE:
                    // One instruction for byte[] and boolean[]: the array's type on the stack tells.
                    element = "[Z".equals(stackType(2)) ? Type.BOOLEAN_TYPE : Type.BYTE_TYPE;
                    break;
                case CASTORE: element = Type.CHAR_TYPE; break;
                default: element = Type.SHORT_TYPE; break;
            }
            // The element type with the site: a primitive array's values are shown as primitives.
            arraySite = site(StructureDb.Site.ARRAY, 0, opcode == AASTORE ? null : "[" + element.getDescriptor());
            int local = scratch(element);
            storeLocal(local, element);
            mv.visitInsn(DUP2);
            loadLocal(local, element);
            return element;
        }

        /** putArray(array, index, value, site) once the store is done; the stack is array, index. */
        private void arrayWritten(Type element) {
            loadLocal(scratch(element), element);
            boxed(element, true);
            push(arraySite);
            mv.visitMethodInsn(INVOKESTATIC, probe, "putArray", "(Ljava/lang/Object;ILjava/lang/Object;I)V", false);
        }

        @Override
        public void visitIntInsn(int opcode, int operand) {
            handlerEntry();
            int site = 0;
            if (level == Level.STATE && opcode == NEWARRAY) {
                String[] names = {"[Z", "[C", "[F", "[D", "[B", "[S", "[I", "[J"};
                site = site(StructureDb.Site.NEW, 0,
                        operand >= T_BOOLEAN && operand <= T_LONG ? names[operand - T_BOOLEAN] : null);
            }
            markInstruction();
            super.visitIntInsn(opcode, operand);
            if (site != 0) createdProbe(site);
        }

        /** created(object, site) for the new object on top of the stack, which stays there. */
        private void createdProbe(int site) {
            mv.visitInsn(DUP);
            push(site);
            mv.visitMethodInsn(INVOKESTATIC, probe, "created", "(Ljava/lang/Object;I)V", false);
        }

        @Override
        public void visitVarInsn(int opcode, int var) {
            handlerEntry();
            markInstruction();
            super.visitVarInsn(opcode, var);
        }

        @Override
        public void visitTypeInsn(int opcode, String type) {
            handlerEntry();
            // A new object is reported once its constructor has returned: its site is the new.
            int site = 0;
            // Without the types on the stack its constructor call cannot be told: no site then.
            if (level == Level.STATE && opcode == NEW && types != null) site = site(StructureDb.Site.NEW, 0, type);
            if (level == Level.STATE && opcode == ANEWARRAY) {
                site = site(StructureDb.Site.NEW, 0, type.startsWith("[") ? "[" + type : "[L" + type + ";");
            }
            markInstruction();
            super.visitTypeInsn(opcode, type);
            if (site != 0 && opcode == NEW) {
                // The verifier's type of the uninitialised object names its new instruction.
                Object uninitialised = stackType(0);
                if (uninitialised instanceof Label) newSites.put(uninitialised, site);
            } else if (site != 0) {
                createdProbe(site);
            }
        }

        @Override
        public void visitFieldInsn(int opcode, String owner, String name, String desc) {
            handlerEntry();
            boolean after = level == Level.STATE && (opcode == PUTFIELD || opcode == PUTSTATIC) && fieldWrite(opcode, owner, name, desc);
            markInstruction();
            super.visitFieldInsn(opcode, owner, name, desc);
            if (after) fieldWritten(desc);
        }

        private int fieldSite;

        /**
         * putField(target, value, site) before a putstatic and a write to the uninitialised this
         * (neither can fail on its target); for any other putfield, its operands are kept for
         * putField after the write (true), so that a write to null, which throws, is not reported.
         */
        private boolean fieldWrite(int opcode, String fieldOwner, String name, String desc) {
            int field;
            try {
                field = db.fieldFor(fieldOwner, name, desc, opcode == PUTSTATIC).id;
            } catch (java.io.IOException e) {
                throw new java.io.UncheckedIOException(e);
            }
            int site = site(StructureDb.Site.FIELD, field, null);
            Type t = Type.getType(desc);
            if (opcode == PUTSTATIC) {
                mv.visitInsn(t.getSize() == 2 ? DUP2 : DUP);
                boxed(t, true);
                mv.visitInsn(ACONST_NULL);
                mv.visitInsn(SWAP);
            } else {
                // The uninitialised this of a constructor (a write before super()) goes nowhere
                // but its own fields: it is reported as null.
                Object target = stackType(t.getSize());
                boolean uninitialised = target == null
                        ? constructor && !started && fieldOwner.equals(this.owner.className)
                        : target == Opcodes.UNINITIALIZED_THIS;
                int local = scratch(t);
                storeLocal(local, t);
                if (!uninitialised) {
                    // target, target, value: the write takes the upper two.
                    fieldSite = site;
                    mv.visitInsn(DUP);
                    loadLocal(local, t);
                    return true;
                }
                mv.visitInsn(ACONST_NULL);
                loadLocal(local, t);
                boxed(t, true);
            }
            push(site);
            mv.visitMethodInsn(INVOKESTATIC, probe, "putField", "(Ljava/lang/Object;Ljava/lang/Object;I)V", false);
            if (opcode == PUTFIELD) loadLocal(scratch(t), t);
            return false;
        }

        /** putField(target, value, site) once the write is done; the stack is the target. */
        private void fieldWritten(String desc) {
            Type t = Type.getType(desc);
            loadLocal(scratch(t), t);
            boxed(t, true);
            push(fieldSite);
            mv.visitMethodInsn(INVOKESTATIC, probe, "putField", "(Ljava/lang/Object;Ljava/lang/Object;I)V", false);
        }

        @Override
        public void visitMethodInsn(int opcode, String owner, String name, String desc, boolean itf) {
            handlerEntry();
            if (probe.equals(owner) || PROBE.equals(owner)) this.owner.alreadyInstrumented = true;
            // The object a constructor call initialises, when a copy of it stays on the stack
            // below the call's receiver (new, dup, arguments, invokespecial): reported after it.
            Integer site = null;
            if (opcode == INVOKESPECIAL && name.equals("<init>") && !newSites.isEmpty()) {
                int argSlots = (Type.getArgumentsAndReturnSizes(desc) >> 2) - 1;
                Object receiver = stackType(argSlots);
                if (receiver instanceof Label && receiver == stackType(argSlots + 1)) site = newSites.get(receiver);
            }
            markInstruction();
            super.visitMethodInsn(opcode, owner, name, desc, itf);
            if (site != null) createdProbe(site);
        }

        @Override
        public void visitInvokeDynamicInsn(String name, String desc, org.objectweb.asm.Handle bsm, Object... args) {
            handlerEntry();
            markInstruction();
            super.visitInvokeDynamicInsn(name, desc, bsm, args);
        }

        @Override
        public void visitJumpInsn(int opcode, Label label) {
            handlerEntry();
            markInstruction();
            super.visitJumpInsn(opcode, label);
        }

        @Override
        public void visitLdcInsn(Object value) {
            handlerEntry();
            markInstruction();
            super.visitLdcInsn(value);
        }

        @Override
        public void visitIincInsn(int var, int increment) {
            handlerEntry();
            markInstruction();
            super.visitIincInsn(var, increment);
        }

        @Override
        public void visitTableSwitchInsn(int min, int max, Label dflt, Label... labels) {
            handlerEntry();
            markInstruction();
            super.visitTableSwitchInsn(min, max, dflt, labels);
        }

        @Override
        public void visitLookupSwitchInsn(Label dflt, int[] keys, Label[] labels) {
            handlerEntry();
            markInstruction();
            super.visitLookupSwitchInsn(dflt, keys, labels);
        }

        @Override
        public void visitMultiANewArrayInsn(String desc, int dims) {
            handlerEntry();
            int site = level == Level.STATE ? site(StructureDb.Site.NEW, 0, desc) : 0;
            markInstruction();
            super.visitMultiANewArrayInsn(desc, dims);
            if (site != 0) createdProbe(site);
        }

        @Override
        public void visitTryCatchBlock(Label start, Label end, Label handler, String type) {
            if (exceptionProbes) handlers.add(handler);
            super.visitTryCatchBlock(start, end, handler, type);
        }

        @Override
        public void visitLabel(Label label) {
            // A handler's frame comes right after its label: the one seen before is not its own.
            if (handlers.contains(label)) below.frame = null;
            super.visitLabel(label);
            if (handlers.contains(label)) handlerNext = true;
        }

        /**
         * caught(t, id, bci) before the first instruction of a handler: its frame is in place. The
         * call is guarded: where it overflows the stack, the handler goes on with its own
         * throwable and the frame it was entered with.
         */
        private void handlerEntry() {
            if (!handlerNext) return;
            handlerNext = false;
            Object[] frame = below.frame;
            if ((owner.frames && frame == null) || (constructor && !started)) {
                exceptionProbe("caught", originalBci());
                return;
            }
            Object caughtType = owner.frames ? below.frameStack[0] : null;
            guardedProbe("caught", originalBci(), frame, caughtType);
        }

        /**
         * thrown(t, id, bci) before an athrow of the method's own, guarded: where the call overflows
         * the stack, the athrow still throws the program's object. What the stack holds below it
         * is dropped first (the athrow drops it anyway), so that the guard can rejoin there.
         */
        private void thrownProbe(int bci) {
            // Only the analyser knows the frame here (classes of version 51 on).
            if (types == null || types.locals == null || types.stack == null || types.stack.isEmpty()
                    || (constructor && !started)) {
                exceptionProbe("thrown", bci);
                return;
            }
            // Copies: the analyser follows what is emitted here.
            List<Object> stack = new ArrayList<>(types.stack);
            Object thrownType = stack.get(stack.size() - 1);
            Object[] frame = frameLocals(types.locals);
            if (stack.size() > 1) {
                int keep = keptThrowable();
                mv.visitVarInsn(ASTORE, keep);
                // Below the throwable, from the top: a long or a double is its type and a TOP above.
                for (int i = stack.size() - 2; i >= 0; ) {
                    boolean wide = stack.get(i) == TOP && i > 0 && (stack.get(i - 1) == LONG || stack.get(i - 1) == DOUBLE);
                    mv.visitInsn(wide ? POP2 : POP);
                    i -= wide ? 2 : 1;
                }
                mv.visitVarInsn(ALOAD, keep);
            }
            guardedProbe("thrown", bci, frame, thrownType);
        }

        /**
         * With the throwable on top of a stack that holds nothing else: the probe's call, covered
         * by a guard, and the throwable back on the stack where the guard rejoins.
         */
        private void guardedProbe(String which, int bci, Object[] locals, Object throwableType) {
            int keep = keptThrowable();
            // The guard's frame: the program's locals and the kept throwable.
            Object[] withKept = null;
            if (owner.frames) {
                List<Object> slots = slots(locals);
                while (slots.size() <= keep) slots.add(TOP);
                slots.set(keep, throwableType);
                withKept = frameLocals(slots);
            }
            Guard g = new Guard(withKept);
            mv.visitVarInsn(ASTORE, keep);
            mv.visitLabel(g.from);
            mv.visitVarInsn(ALOAD, keep);
            push(id);
            push(bci);
            mv.visitMethodInsn(INVOKESTATIC, probe, which, "(Ljava/lang/Throwable;II)V", false);
            mv.visitLabel(g.to);
            mv.visitVarInsn(ALOAD, keep);
            mv.visitLabel(g.rejoin);
            if (owner.frames) mv.visitFrame(F_NEW, withKept.length, withKept, 1, new Object[] {throwableType});
            guards.add(g);
        }

        private int keptThrowable() {
            if (keptThrowable < 0) keptThrowable = newLocal(Type.getObjectType("java/lang/Throwable"));
            return keptThrowable;
        }

        /** Each guard's handler: counts the overflow without a call and rejoins with the kept throwable. */
        private void guardHandlers() {
            for (Guard g : guards) {
                mv.visitLabel(g.handler);
                if (owner.frames) {
                    mv.visitFrame(F_NEW, g.locals.length, g.locals, 1, new Object[] {"java/lang/Throwable"});
                }
                mv.visitInsn(POP);
                countOverflow();
                mv.visitVarInsn(ALOAD, keptThrowable);
                mv.visitJumpInsn(GOTO, g.rejoin);
            }
        }

        private void countOverflow() {
            mv.visitFieldInsn(GETSTATIC, probe, "overflows", "I");
            mv.visitInsn(ICONST_1);
            mv.visitInsn(IADD);
            mv.visitFieldInsn(PUTSTATIC, probe, "overflows", "I");
        }

        /** thrown or caught for the exception on top of the stack, which stays there. */
        private void exceptionProbe(String which, int bci) {
            mv.visitInsn(DUP);
            push(id);
            push(bci);
            mv.visitMethodInsn(INVOKESTATIC, probe, which, "(Ljava/lang/Throwable;II)V", false);
        }

        @Override
        public void visitLineNumber(int line, Label startLabel) {
            lines.add(new Object[] {startLabel, line});
            this.line = line;
            super.visitLineNumber(line, startLabel);
        }

        @Override
        public void visitMaxs(int maxStack, int maxLocals) {
            // The guards' entries come first: where a guarded call fails, no handler of the
            // program's own may take what it raised.
            below.release(guards);
            if (started) {
                Label handler = new Label();
                // Added last, so every handler of the method's own comes first.
                mv.visitTryCatchBlock(start, handler, handler, null);
                mv.visitLabel(handler);
                if (owner.frames) {
                    mv.visitFrame(Opcodes.F_NEW, 0, new Object[0], 1, new Object[] {"java/lang/Throwable"});
                }
                // The probe's call itself fails where the stack is full: the exit goes unrecorded,
                // and the guard says so (Probe.overflows) without a call. The program's own
                // throwable is kept in a local of its own: the guard rethrows it, not what the
                // probe's call raised, through the one rethrow the reports skip.
                Type throwable = Type.getObjectType("java/lang/Throwable");
                int kept = newLocal(throwable);
                Object[] keptLocals = new Object[kept + 1];
                java.util.Arrays.fill(keptLocals, TOP);
                keptLocals[kept] = throwable.getInternalName();
                mv.visitVarInsn(ASTORE, kept);
                Label guarded = new Label();
                Label guard = new Label();
                mv.visitTryCatchBlock(guarded, rethrow, guard, null);
                mv.visitLabel(guarded);
                if (exceptionProbes) {
                    mv.visitVarInsn(ALOAD, kept);
                    push(id);
                    push(-1);
                    mv.visitMethodInsn(INVOKESTATIC, probe, "caught", "(Ljava/lang/Throwable;II)V", false);
                }
                if (level == Level.CALLS) {
                    probe("exitThrow");
                } else {
                    push(id);
                    mv.visitVarInsn(ALOAD, kept);
                    mv.visitMethodInsn(INVOKESTATIC, probe, "exitThrowValue", "(ILjava/lang/Throwable;)V", false);
                }
                mv.visitVarInsn(ALOAD, kept);
                mv.visitLabel(rethrow);
                if (owner.frames) mv.visitFrame(Opcodes.F_NEW, keptLocals.length, keptLocals, 1, new Object[] {throwable.getInternalName()});
                mv.visitInsn(ATHROW);
                mv.visitLabel(guard);
                if (owner.frames) mv.visitFrame(Opcodes.F_NEW, keptLocals.length, keptLocals, 1, new Object[] {throwable.getInternalName()});
                mv.visitInsn(POP);
                countOverflow();
                mv.visitVarInsn(ALOAD, kept);
                mv.visitJumpInsn(GOTO, rethrow);
            }
            // Past every range: nothing in them raises anything, and no handler would want it.
            guardHandlers();
            super.visitMaxs(maxStack, maxLocals);
        }

        private void probe(String which) {
            if (id >= -1 && id <= 5) mv.visitInsn(ICONST_0 + id);
            else if (id >= Byte.MIN_VALUE && id <= Byte.MAX_VALUE) mv.visitIntInsn(BIPUSH, id);
            else if (id >= Short.MIN_VALUE && id <= Short.MAX_VALUE) mv.visitIntInsn(SIPUSH, id);
            else mv.visitLdcInsn(id);
            mv.visitMethodInsn(INVOKESTATIC, probe, which, "(I)V", false);
        }
    }

    /** A guarded exception probe call: its range, its handler, where it rejoins and the frame there. */
    private static final class Guard {
        final Label from = new Label();
        final Label to = new Label();
        final Label handler = new Label();
        final Label rejoin = new Label();
        final Object[] locals;

        Guard(Object[] locals) {
            this.locals = locals;
        }
    }

    /**
     * What the method's probes pass on: the method's own handler entries (and their type
     * annotations) are held back until the guards' entries are in, so that those come first; the
     * last frame is kept, as the code below gets it (the locals renumbered).
     */
    private static final class Below extends MethodVisitor {
        Object[] frame;
        Object[] frameStack;
        private boolean holding = true;
        private final List<Object[]> held = new ArrayList<>();
        private final List<org.objectweb.asm.tree.TypeAnnotationNode> heldAnnotations = new ArrayList<>();
        private final List<Boolean> heldVisible = new ArrayList<>();

        Below(MethodVisitor next) {
            super(Opcodes.ASM9, next);
        }

        @Override
        public void visitFrame(int type, int numLocal, Object[] local, int numStack, Object[] stack) {
            frame = java.util.Arrays.copyOf(local, numLocal);
            frameStack = java.util.Arrays.copyOf(stack, numStack);
            super.visitFrame(type, numLocal, local, numStack, stack);
        }

        @Override
        public void visitTryCatchBlock(Label start, Label end, Label handler, String type) {
            if (holding) held.add(new Object[] {start, end, handler, type});
            else super.visitTryCatchBlock(start, end, handler, type);
        }

        @Override
        public org.objectweb.asm.AnnotationVisitor visitTryCatchAnnotation(int typeRef, org.objectweb.asm.TypePath typePath,
                String descriptor, boolean visible) {
            if (!holding) return super.visitTryCatchAnnotation(typeRef, typePath, descriptor, visible);
            org.objectweb.asm.tree.TypeAnnotationNode node = new org.objectweb.asm.tree.TypeAnnotationNode(typeRef,
                    typePath, descriptor);
            heldAnnotations.add(node);
            heldVisible.add(visible);
            return node;
        }

        /** The guards' entries, then the held ones (their annotations' indices moved by as many). */
        void release(List<Guard> guards) {
            holding = false;
            for (Guard g : guards) super.visitTryCatchBlock(g.from, g.to, g.handler, null);
            for (Object[] e : held) super.visitTryCatchBlock((Label) e[0], (Label) e[1], (Label) e[2], (String) e[3]);
            for (int i = 0; i < heldAnnotations.size(); i++) {
                org.objectweb.asm.tree.TypeAnnotationNode a = heldAnnotations.get(i);
                int index = new org.objectweb.asm.TypeReference(a.typeRef).getTryCatchBlockIndex() + guards.size();
                org.objectweb.asm.AnnotationVisitor av = super.visitTryCatchAnnotation(
                        org.objectweb.asm.TypeReference.newTryCatchReference(index).getValue(), a.typePath, a.desc,
                        heldVisible.get(i));
                if (av != null) a.accept(av);
            }
        }
    }

    /** A frame's locals (a long or a double as one entry) as slots (then with a TOP after it). */
    private static List<Object> slots(Object[] locals) {
        List<Object> slots = new ArrayList<>();
        for (Object t : locals) {
            slots.add(t);
            if (t == Opcodes.LONG || t == Opcodes.DOUBLE) slots.add(Opcodes.TOP);
        }
        return slots;
    }

    /** Slots as a frame's locals. */
    private static Object[] frameLocals(List<Object> slots) {
        List<Object> locals = new ArrayList<>();
        for (int i = 0; i < slots.size(); i++) {
            Object t = slots.get(i);
            locals.add(t);
            if (t == Opcodes.LONG || t == Opcodes.DOUBLE) i++;
        }
        return locals.toArray();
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
    static int[] bciMap(List<Label> markers, int[] original) {
        if (original == null || original.length != markers.size()) return null;
        int[] pairs = new int[16];
        int n = 0;
        int shift = Integer.MIN_VALUE;
        for (int i = 0; i < original.length; i++) {
            int at;
            try {
                at = markers.get(i).getOffset();
            } catch (IllegalStateException e) {
                return null;
            }
            int from = original[i];
            if (at - from != shift) {
                if (n + 2 > pairs.length) pairs = java.util.Arrays.copyOf(pairs, pairs.length * 2);
                pairs[n++] = at;
                pairs[n++] = from;
                shift = at - from;
            }
        }
        return java.util.Arrays.copyOf(pairs, n);
    }

    static String md5(byte[] bytes) {
        return Md5.hex(bytes);
    }
}
