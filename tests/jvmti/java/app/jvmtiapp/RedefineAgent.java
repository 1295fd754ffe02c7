package jvmtiapp;

import java.lang.instrument.Instrumentation;

/** A second agent, in Java, that redefines classes under the native one. */
public final class RedefineAgent {
    static volatile Instrumentation instrumentation;

    private RedefineAgent() {}

    public static void premain(String args, Instrumentation inst) {
        instrumentation = inst;
    }
}
