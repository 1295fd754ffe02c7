package v;

/** The language levels of release 25. */
final class Levels {
    private Levels() {}

    static void run() throws Exception {
        C.hit("v.Levels.run()");
        Java8.run();
        Java11.run();
        Java17.run();
        Java21.run();
        Java25.run();
    }
}
