package zev.collector;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import org.objectweb.asm.ClassReader;

/**
 * The offset of each instruction of each method as the class file has it: ASM's visitors hide
 * the encodings (wide forms, switch padding) that decide them.
 */
final class BytecodeWalk {
    private BytecodeWalk() {}

    /** What the instrumentation needs to know of a method's code as compiled. */
    static final class Code {
        final int[] offsets;  // of its instructions, in order
        final boolean writesLocalZero;  // a store or iinc to local 0: in a constructor, `this` may be gone
        final boolean throwsOwn;  // an athrow of its own

        Code(int[] offsets, boolean writesLocalZero, boolean throwsOwn) {
            this.offsets = offsets;
            this.writesLocalZero = writesLocalZero;
            this.throwsOwn = throwsOwn;
        }
    }

    /** name + descriptor -> offsets of the method's instructions, in order; methods in class-file order. */
    static Map<String, List<Integer>> instructionOffsets(ClassReader reader, byte[] b) {
        Map<String, List<Integer>> offsets = new LinkedHashMap<>();
        for (Map.Entry<String, Code> e : code(reader, b).entrySet()) {
            List<Integer> starts = new ArrayList<>();
            for (int at : e.getValue().offsets) starts.add(at);
            offsets.put(e.getKey(), starts);
        }
        return offsets;
    }

    /** name + descriptor -> the method's code; methods in class-file order. */
    static Map<String, Code> code(ClassReader reader, byte[] b) {
        Map<String, Code> methods = new LinkedHashMap<>();
        char[] buf = new char[reader.getMaxStringLength()];
        int at = reader.header + 6;
        at += 2 + 2 * reader.readUnsignedShort(at);  // interfaces
        int fields = reader.readUnsignedShort(at);
        at += 2;
        for (int i = 0; i < fields; i++) at = skipMember(reader, at);
        int count = reader.readUnsignedShort(at);
        at += 2;
        for (int i = 0; i < count; i++) {
            String name = reader.readUTF8(at + 2, buf);
            String desc = reader.readUTF8(at + 4, buf);
            int attributes = reader.readUnsignedShort(at + 6);
            at += 8;
            for (int j = 0; j < attributes; j++) {
                String attribute = reader.readUTF8(at, buf);
                int length = reader.readInt(at + 2);
                if (attribute.equals("Code")) {
                    int codeLength = reader.readInt(at + 10);
                    int[] starts = offsets(b, at + 14, codeLength);
                    methods.put(name + desc, new Code(starts, writesLocalZero(b, at + 14, starts),
                            throwsOwn(b, at + 14, starts)));
                }
                at += 6 + length;
            }
        }
        return methods;
    }

    private static int skipMember(ClassReader reader, int at) {
        int attributes = reader.readUnsignedShort(at + 6);
        at += 8;
        for (int j = 0; j < attributes; j++) at += 6 + reader.readInt(at + 2);
        return at;
    }

    /** Instruction starts of code[start, start + length), relative to start. */
    static int[] offsets(byte[] b, int start, int length) {
        // An instruction takes a byte at least: length bounds the count.
        int[] starts = new int[Math.min(length, 1 << 16)];
        int n = 0;
        int pc = 0;
        while (pc < length) {
            if (n == starts.length) starts = java.util.Arrays.copyOf(starts, n * 2);
            starts[n++] = pc;
            int op = b[start + pc] & 0xFF;
            pc += size(b, start, pc, op);
        }
        return java.util.Arrays.copyOf(starts, n);
    }

    private static boolean writesLocalZero(byte[] b, int start, int[] starts) {
        for (int pc : starts) {
            int op = b[start + pc] & 0xFF;
            if (op == 59 || op == 63 || op == 67 || op == 71 || op == 75) return true;  // xstore_0
            if ((op >= 54 && op <= 58) || op == 132) {  // xstore, iinc
                if (b[start + pc + 1] == 0) return true;
            } else if (op == 196) {  // wide xstore, wide iinc
                int inner = b[start + pc + 1] & 0xFF;
                if (((inner >= 54 && inner <= 58) || inner == 132) && b[start + pc + 2] == 0 && b[start + pc + 3] == 0) {
                    return true;
                }
            }
        }
        return false;
    }

    private static boolean throwsOwn(byte[] b, int start, int[] starts) {
        for (int pc : starts) if ((b[start + pc] & 0xFF) == 191) return true;  // athrow
        return false;
    }

    private static int size(byte[] b, int start, int pc, int op) {
        switch (op) {
            case 16: case 18: case 21: case 22: case 23: case 24: case 25:  // bipush, ldc, loads
            case 54: case 55: case 56: case 57: case 58: case 169: case 188:  // stores, ret, newarray
                return 2;
            case 17: case 19: case 20: case 132: case 187: case 189: case 192: case 193:
            case 198: case 199:
                return 3;
            case 197:  // multianewarray
                return 4;
            case 185: case 186: case 200: case 201:  // invokeinterface, invokedynamic, goto_w, jsr_w
                return 5;
            case 170: {  // tableswitch
                int pad = 3 - (pc % 4);
                int at = start + pc + 1 + pad;
                int low = readInt(b, at + 4);
                int high = readInt(b, at + 8);
                return 1 + pad + 12 + 4 * (high - low + 1);
            }
            case 171: {  // lookupswitch
                int pad = 3 - (pc % 4);
                int pairs = readInt(b, start + pc + 1 + pad + 4);
                return 1 + pad + 8 + 8 * pairs;
            }
            case 196:  // wide
                return (b[start + pc + 1] & 0xFF) == 132 ? 6 : 4;
            default:
                if (op >= 153 && op <= 168) return 3;  // if*, goto, jsr
                if (op >= 178 && op <= 184) return 3;  // field and method instructions
                return 1;
        }
    }

    private static int readInt(byte[] b, int at) {
        return ((b[at] & 0xFF) << 24) | ((b[at + 1] & 0xFF) << 16) | ((b[at + 2] & 0xFF) << 8) | (b[at + 3] & 0xFF);
    }
}
