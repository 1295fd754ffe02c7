package jvmtiapp;

import java.util.function.Supplier;

/** Defined with a null name: the hook takes the name from the bytes. */
public final class NullNamePayload implements Supplier<String> {
    @Override
    public String get() {
        return "ORIGINAL";
    }
}
