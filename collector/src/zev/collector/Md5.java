package zev.collector;

/**
 * MD5 of a whole class file, as lowercase hex. The JDK's MessageDigest reads its words through
 * VarHandles: in a collector just started (`zev run` starts one per run) its first few hundred
 * classes cost it about 70 ms of interpreted and half-compiled code, most of the collector's
 * time per class then. This one is plain array reads and int arithmetic, quick from the start
 * and at every tier.
 */
final class Md5 {
    private Md5() {}

    private static final char[] HEX = "0123456789abcdef".toCharArray();

    static String hex(byte[] bytes) {
        int[] state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
        int whole = bytes.length & ~63;
        for (int at = 0; at < whole; at += 64) block(bytes, at, state);
        // The tail, the 0x80 marker, zeros and the length in bits: one block or two.
        byte[] last = new byte[(bytes.length & 63) < 56 ? 64 : 128];
        System.arraycopy(bytes, whole, last, 0, bytes.length - whole);
        last[bytes.length - whole] = (byte) 0x80;
        long bits = (long) bytes.length << 3;
        for (int i = 0; i < 8; i++) last[last.length - 8 + i] = (byte) (bits >>> (8 * i));
        for (int at = 0; at < last.length; at += 64) block(last, at, state);
        char[] out = new char[32];
        for (int i = 0; i < 16; i++) {
            int b = state[i >> 2] >>> (8 * (i & 3));
            out[2 * i] = HEX[(b >> 4) & 0xF];
            out[2 * i + 1] = HEX[b & 0xF];
        }
        return new String(out);
    }

    private static int word(byte[] in, int at) {
        return (in[at] & 0xFF) | (in[at + 1] & 0xFF) << 8 | (in[at + 2] & 0xFF) << 16 | in[at + 3] << 24;
    }

    private static int ff(int a, int b, int c, int d, int xk, int s) {
        return b + Integer.rotateLeft(a + ((b & c) | (~b & d)) + xk, s);
    }

    private static int gg(int a, int b, int c, int d, int xk, int s) {
        return b + Integer.rotateLeft(a + ((b & d) | (c & ~d)) + xk, s);
    }

    private static int hh(int a, int b, int c, int d, int xk, int s) {
        return b + Integer.rotateLeft(a + (b ^ c ^ d) + xk, s);
    }

    private static int ii(int a, int b, int c, int d, int xk, int s) {
        return b + Integer.rotateLeft(a + (c ^ (b | ~d)) + xk, s);
    }

    private static void block(byte[] in, int at, int[] state) {
        int x0 = word(in, at + 0);
        int x1 = word(in, at + 4);
        int x2 = word(in, at + 8);
        int x3 = word(in, at + 12);
        int x4 = word(in, at + 16);
        int x5 = word(in, at + 20);
        int x6 = word(in, at + 24);
        int x7 = word(in, at + 28);
        int x8 = word(in, at + 32);
        int x9 = word(in, at + 36);
        int x10 = word(in, at + 40);
        int x11 = word(in, at + 44);
        int x12 = word(in, at + 48);
        int x13 = word(in, at + 52);
        int x14 = word(in, at + 56);
        int x15 = word(in, at + 60);
        int a = state[0], b = state[1], c = state[2], d = state[3];
        a = ff(a, b, c, d, x0 + 0xd76aa478, 7);
        d = ff(d, a, b, c, x1 + 0xe8c7b756, 12);
        c = ff(c, d, a, b, x2 + 0x242070db, 17);
        b = ff(b, c, d, a, x3 + 0xc1bdceee, 22);
        a = ff(a, b, c, d, x4 + 0xf57c0faf, 7);
        d = ff(d, a, b, c, x5 + 0x4787c62a, 12);
        c = ff(c, d, a, b, x6 + 0xa8304613, 17);
        b = ff(b, c, d, a, x7 + 0xfd469501, 22);
        a = ff(a, b, c, d, x8 + 0x698098d8, 7);
        d = ff(d, a, b, c, x9 + 0x8b44f7af, 12);
        c = ff(c, d, a, b, x10 + 0xffff5bb1, 17);
        b = ff(b, c, d, a, x11 + 0x895cd7be, 22);
        a = ff(a, b, c, d, x12 + 0x6b901122, 7);
        d = ff(d, a, b, c, x13 + 0xfd987193, 12);
        c = ff(c, d, a, b, x14 + 0xa679438e, 17);
        b = ff(b, c, d, a, x15 + 0x49b40821, 22);
        a = gg(a, b, c, d, x1 + 0xf61e2562, 5);
        d = gg(d, a, b, c, x6 + 0xc040b340, 9);
        c = gg(c, d, a, b, x11 + 0x265e5a51, 14);
        b = gg(b, c, d, a, x0 + 0xe9b6c7aa, 20);
        a = gg(a, b, c, d, x5 + 0xd62f105d, 5);
        d = gg(d, a, b, c, x10 + 0x02441453, 9);
        c = gg(c, d, a, b, x15 + 0xd8a1e681, 14);
        b = gg(b, c, d, a, x4 + 0xe7d3fbc8, 20);
        a = gg(a, b, c, d, x9 + 0x21e1cde6, 5);
        d = gg(d, a, b, c, x14 + 0xc33707d6, 9);
        c = gg(c, d, a, b, x3 + 0xf4d50d87, 14);
        b = gg(b, c, d, a, x8 + 0x455a14ed, 20);
        a = gg(a, b, c, d, x13 + 0xa9e3e905, 5);
        d = gg(d, a, b, c, x2 + 0xfcefa3f8, 9);
        c = gg(c, d, a, b, x7 + 0x676f02d9, 14);
        b = gg(b, c, d, a, x12 + 0x8d2a4c8a, 20);
        a = hh(a, b, c, d, x5 + 0xfffa3942, 4);
        d = hh(d, a, b, c, x8 + 0x8771f681, 11);
        c = hh(c, d, a, b, x11 + 0x6d9d6122, 16);
        b = hh(b, c, d, a, x14 + 0xfde5380c, 23);
        a = hh(a, b, c, d, x1 + 0xa4beea44, 4);
        d = hh(d, a, b, c, x4 + 0x4bdecfa9, 11);
        c = hh(c, d, a, b, x7 + 0xf6bb4b60, 16);
        b = hh(b, c, d, a, x10 + 0xbebfbc70, 23);
        a = hh(a, b, c, d, x13 + 0x289b7ec6, 4);
        d = hh(d, a, b, c, x0 + 0xeaa127fa, 11);
        c = hh(c, d, a, b, x3 + 0xd4ef3085, 16);
        b = hh(b, c, d, a, x6 + 0x04881d05, 23);
        a = hh(a, b, c, d, x9 + 0xd9d4d039, 4);
        d = hh(d, a, b, c, x12 + 0xe6db99e5, 11);
        c = hh(c, d, a, b, x15 + 0x1fa27cf8, 16);
        b = hh(b, c, d, a, x2 + 0xc4ac5665, 23);
        a = ii(a, b, c, d, x0 + 0xf4292244, 6);
        d = ii(d, a, b, c, x7 + 0x432aff97, 10);
        c = ii(c, d, a, b, x14 + 0xab9423a7, 15);
        b = ii(b, c, d, a, x5 + 0xfc93a039, 21);
        a = ii(a, b, c, d, x12 + 0x655b59c3, 6);
        d = ii(d, a, b, c, x3 + 0x8f0ccc92, 10);
        c = ii(c, d, a, b, x10 + 0xffeff47d, 15);
        b = ii(b, c, d, a, x1 + 0x85845dd1, 21);
        a = ii(a, b, c, d, x8 + 0x6fa87e4f, 6);
        d = ii(d, a, b, c, x15 + 0xfe2ce6e0, 10);
        c = ii(c, d, a, b, x6 + 0xa3014314, 15);
        b = ii(b, c, d, a, x13 + 0x4e0811a1, 21);
        a = ii(a, b, c, d, x4 + 0xf7537e82, 6);
        d = ii(d, a, b, c, x11 + 0xbd3af235, 10);
        c = ii(c, d, a, b, x2 + 0x2ad7d2bb, 15);
        b = ii(b, c, d, a, x9 + 0xeb86d391, 21);
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
}
