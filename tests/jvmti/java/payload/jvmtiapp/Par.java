package jvmtiapp;

import java.util.function.Supplier;

/** Classes that 16 loaders define at once, each loader its own copies. */
public final class Par {
    private Par() {}

    public static final class C0 implements Supplier<String> {
        @Override
        public String get() {
            return "ORIGINAL";
        }
    }

    public static final class C1 implements Supplier<String> {
        @Override
        public String get() {
            return "ORIGINAL";
        }
    }

    public static final class C2 implements Supplier<String> {
        @Override
        public String get() {
            return "ORIGINAL";
        }
    }

    public static final class C3 implements Supplier<String> {
        @Override
        public String get() {
            return "ORIGINAL";
        }
    }

    public static final class C4 implements Supplier<String> {
        @Override
        public String get() {
            return "ORIGINAL";
        }
    }

    public static final class C5 implements Supplier<String> {
        @Override
        public String get() {
            return "ORIGINAL";
        }
    }

    public static final class C6 implements Supplier<String> {
        @Override
        public String get() {
            return "ORIGINAL";
        }
    }

    public static final class C7 implements Supplier<String> {
        @Override
        public String get() {
            return "ORIGINAL";
        }
    }
}
