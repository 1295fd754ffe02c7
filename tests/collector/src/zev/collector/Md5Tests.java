package zev.collector;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.util.Random;
import org.junit.jupiter.api.Test;

/** The collector's MD5 against the published vectors and the JDK's, across block boundaries. */
final class Md5Tests {
    @Test
    void digests() throws Exception {
        String[][] vectors = {
            {"", "d41d8cd98f00b204e9800998ecf8427e"},
            {"abc", "900150983cd24fb0d6963f7d28e17f72"},
            {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
            {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                "57edf4a22be3c955ac49da2e2107b67a"},
        };
        for (String[] v : vectors) assertEquals(v[1], Md5.hex(v[0].getBytes(StandardCharsets.US_ASCII)), v[0]);
        // The tail's padding takes one block or two; bytes with the high bit set must not sign-extend.
        Random random = new Random(7);
        for (int length : new int[] {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 4097, 70000}) {
            byte[] bytes = new byte[length];
            random.nextBytes(bytes);
            StringBuilder expected = new StringBuilder();
            for (byte b : MessageDigest.getInstance("MD5").digest(bytes)) expected.append(String.format("%02x", b));
            assertEquals(expected.toString(), Md5.hex(bytes), "length " + length);
        }
    }
}
