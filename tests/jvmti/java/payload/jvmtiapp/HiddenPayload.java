package jvmtiapp;

import java.util.function.Supplier;

/** Defined only as a hidden class: the class-load hook must never see it. */
public final class HiddenPayload implements Supplier<String> {
    @Override
    public String get() {
        return "ORIGINAL";
    }
}
