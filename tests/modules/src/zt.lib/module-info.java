// zt.lib.internal is not exported: strongly encapsulated, traced all the same.
module zt.lib {
    exports zt.lib;
}
