package v;

/** The language levels of release 11. */
final class Levels {
    private Levels() {}

    static void run() throws Exception {
        C.hit("v.Levels.run()");
        Java8.run();
        Java11.run();
    }
}
