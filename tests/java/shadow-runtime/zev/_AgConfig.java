package java.zev;

public final class _AgConfig {
    private _AgConfig() {}

    public static native int getHostId();
    public static native String getCollectorHost();
    public static native String getCollectorPort();
    public static native String getClientName();
}
