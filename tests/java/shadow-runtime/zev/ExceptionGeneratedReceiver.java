package java.zev;

public final class ExceptionGeneratedReceiver {
    private ExceptionGeneratedReceiver() {}

    public static void exceptionGenerated(String name, String signature, String classSignature,
                                          int location, Throwable exception) {
        TestLog.add("exceptionGenerated " + name + " " + signature + " " + classSignature + " "
                + location + " " + (exception == null ? "null" : exception.getClass().getName()));
        // Lets a test drive the agent's path for a receiver that fails.
        if ("true".equals(System.getProperty("zev.test.receiverThrows"))) {
            throw new RuntimeException("receiver throws");
        }
    }
}
