package hardening;

import java.util.function.Supplier;

/** The template of every generated class: its name is rewritten in place, at equal length. */
public final class Gen_00_0000 implements Supplier<String> {
    @Override
    public String get() {
        return "ORIGINAL";
    }
}
