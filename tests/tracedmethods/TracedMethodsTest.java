import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.zev.TracedMethods;

/**
 * The runtime's table of traced method ids (zev-runtime.jar on the boot class path, no agent):
 * ids it cannot hold are dropped with one line each, and setTraced returns for every id.
 */
public final class TracedMethodsTest {
    private TracedMethodsTest() {}

    static void check(boolean condition, String what) {
        if (!condition) throw new AssertionError(what);
    }

    public static void main(String[] args) throws Exception {
        final int limit = 1 << 24;
        PrintStream err = System.err;
        ByteArrayOutputStream captured = new ByteArrayOutputStream();
        System.setErr(new PrintStream(captured, true, "UTF-8"));
        try {
            // Doubling the table towards 2^30 and past would overflow and never end.
            for (int id : new int[] {limit, 1 << 30, Integer.MAX_VALUE}) TracedMethods.setTraced(id);
            TracedMethods.setTraced(limit - 1);
            TracedMethods.setTraced(5000);
            TracedMethods.setTraced(-1);
        } finally {
            System.setErr(err);
        }
        String expected = "";
        for (int id : new int[] {limit, 1 << 30, Integer.MAX_VALUE}) {
            expected += "[ZEV] runtime: traced method id " + id + " is past the table's limit of "
                    + limit + "; the method is not traced\n";
        }
        String got = captured.toString("UTF-8").replace(System.lineSeparator(), "\n");
        check(got.equals(expected), "one line for each dropped id:\n" + got);
        check(TracedMethods.isTraced(limit - 1), "the highest id the table holds is traced");
        check(TracedMethods.isTraced(5000), "a grown table keeps taking ids");
        for (int id : new int[] {limit, 1 << 30, Integer.MAX_VALUE, 4999, -1}) {
            check(!TracedMethods.isTraced(id), "id " + id + " is not traced");
        }
        System.out.println("ok: traced methods");
    }
}
