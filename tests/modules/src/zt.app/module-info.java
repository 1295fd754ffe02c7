module zt.app {
    requires zt.lib;
    exports zt.app;
}
