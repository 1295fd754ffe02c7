package zt.host;

import java.lang.module.Configuration;
import java.lang.module.ModuleFinder;
import java.nio.file.Paths;
import java.util.Set;

/**
 * From the class path, defines a layer of the modules in args[0] at run time, with one loader
 * whose parent is the system loader or, with args[1] "boot", the boot loader, and runs zt.app.
 */
public final class Host {
    public static void main(String[] args) throws Exception {
        ModuleLayer boot = ModuleLayer.boot();
        Configuration cf = boot.configuration()
                .resolve(ModuleFinder.of(Paths.get(args[0])), ModuleFinder.of(), Set.of("zt.app"));
        ClassLoader parent = args.length > 1 && args[1].equals("boot")
                ? null : ClassLoader.getSystemClassLoader();
        ModuleLayer layer = boot.defineModulesWithOneLoader(cf, parent);
        layer.findLoader("zt.app").loadClass("zt.app.Main")
                .getMethod("main", String[].class).invoke(null, (Object) new String[0]);
    }
}
