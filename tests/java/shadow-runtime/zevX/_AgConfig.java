package java.zevX;

public final class _AgConfig {
    private _AgConfig() {}

    public static native int getHostId();
}
