package e2e;

import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import org.apache.commons.codec.EncoderException;
import org.apache.commons.codec.digest.DigestUtils;
import org.apache.commons.codec.language.Soundex;
import org.apache.commons.codec.net.URLCodec;
import org.apache.commons.lang3.StringUtils;
import org.apache.commons.lang3.text.WordUtils;

/**
 * Library calls with their results, one line each: the method as the trace tools name it, then
 * each argument and the result, tagged s: (a String) or i: (an int), all separated by tabs (a
 * backslash, tab or newline in a value escaped as \\, \t, \n).
 */
public final class LibraryCalls {
    private static final PrintStream OUT = new PrintStream(System.out, true, StandardCharsets.UTF_8);
    private static final String[] TEXTS = {"hello", "Robert Tables", "say \"hi\"\tthen\\leave", "naïve café €5", ""};

    private LibraryCalls() {}

    public static void main(String[] args) throws EncoderException {
        Soundex soundex = new Soundex();
        URLCodec url = new URLCodec();
        for (String t : TEXTS) {
            print("DigestUtils.md5Hex(Ljava/lang/String;)", DigestUtils.md5Hex(t), t);
            print("DigestUtils.sha256Hex(Ljava/lang/String;)", DigestUtils.sha256Hex(t), t);
            print("URLCodec.encode(Ljava/lang/String;)", url.encode(t), t);
            print("StringUtils.reverse(Ljava/lang/String;)", StringUtils.reverse(t), t);
            print("StringUtils.abbreviate(Ljava/lang/String;I)", StringUtils.abbreviate(t, 8), t, 8);
            print("StringUtils.countMatches(Ljava/lang/CharSequence;Ljava/lang/CharSequence;)",
                    StringUtils.countMatches(t, "e"), t, "e");
            print("WordUtils.capitalizeFully(Ljava/lang/String;)", WordUtils.capitalizeFully(t), t);
        }
        for (String name : new String[] {"Robert", "Rupert", "Tymczak"}) {
            print("Soundex.soundex(Ljava/lang/String;)", soundex.soundex(name), name);
        }
    }

    private static void print(String method, Object result, Object... args) {
        StringBuilder line = new StringBuilder(method);
        for (Object a : args) line.append('\t').append(tagged(a));
        OUT.println(line.append('\t').append(tagged(result)));
    }

    private static String tagged(Object v) {
        String text = String.valueOf(v).replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n");
        return (v instanceof Integer ? "i:" : "s:") + text;
    }
}
