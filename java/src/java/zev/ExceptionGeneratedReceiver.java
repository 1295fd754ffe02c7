package java.zev;

/** Exceptions thrown in the traced program, forwarded by the agent on the throwing thread. */
public final class ExceptionGeneratedReceiver {
    private ExceptionGeneratedReceiver() {}

    /**
     * methodName, methodSig and classSig name the throwing method ("Ldemo/Main;" form for the
     * class); location is the bytecode index in the method as the VM runs it. Throws nothing: the
     * agent would take an exception left here as fatal.
     */
    public static void exceptionGenerated(String methodName, String methodSig, String classSig,
            int location, Throwable t) {
        try {
            if (Capture.on) Capture.exception(methodName, methodSig, classSig, location, t);
        } catch (Throwable e) {
            try {
                Lost.by(e);
            } catch (Throwable again) {
                // Not even the count: the stack is still too full.
            }
        }
    }
}
