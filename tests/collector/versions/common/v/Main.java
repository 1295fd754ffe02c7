package v;

/** Runs the features of each language level the fixture was compiled for, then prints its counts. */
public final class Main {
    private Main() {}

    public static void main(String[] args) throws Exception {
        C.hit("v.Main.main(java.lang.String[])");
        Levels.run();
        C.print();
    }
}
