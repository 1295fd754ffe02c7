package zev.collector;

import java.lang.reflect.InvocationHandler;
import java.lang.reflect.Proxy;

/** Entry point of the reference collector. */
public final class Main {
    private Main() {}

    public static void main(String[] args) {
        Options options;
        try {
            options = Options.parse(args);
        } catch (IllegalArgumentException e) {
            System.err.println("zev-collector: " + e.getMessage());
            System.exit(2);
            return;
        }
        Collector collector = null;
        try {
            collector = new Collector(options);
            onStopSignals(collector);
            collector.serve();
        } catch (Exception e) {
            System.err.println("zev-collector: " + (e.getMessage() != null ? e.getMessage() : e.toString()));
            if (collector != null) collector.close();
            System.exit(1);
        }
        collector.close();
        String signal = collector.stopped();
        System.exit(signal == null ? 0 : 128 + (signal.equals("SIGINT") ? 2 : 15));
    }

    /**
     * SIGTERM and SIGINT stop the collector (see Collector.stop) and a second one ends it at
     * once, with the shell's status for the signal. A signal ignored when the collector started
     * (as the launcher starts it) stays ignored. sun.misc.Signal is reached by reflection: the
     * build treats its compile-time warning as an error.
     */
    private static void onStopSignals(Collector collector) throws ReflectiveOperationException {
        Class<?> signalClass = Class.forName("sun.misc.Signal");
        Class<?> handlerClass = Class.forName("sun.misc.SignalHandler");
        Object ignored = handlerClass.getField("SIG_IGN").get(null);
        boolean[] stopping = new boolean[1];
        for (String name : new String[] {"TERM", "INT"}) {
            String signal = "SIG" + name;
            int status = 128 + (name.equals("INT") ? 2 : 15);
            InvocationHandler onSignal = (proxy, method, a) -> {
                switch (method.getName()) {
                    case "handle":
                        boolean second;
                        synchronized (stopping) {
                            second = stopping[0];
                            stopping[0] = true;
                        }
                        if (second) {
                            collector.error("second signal: stopped at once; the trace database keeps what it had"
                                    + " committed");
                            Runtime.getRuntime().halt(status);
                        }
                        collector.error(signal + ": stopping; what has arrived goes into the trace database, the"
                                + " traces not ended are kept as cut (a second signal stops at once)");
                        collector.stop(signal);
                        return null;
                    case "hashCode": return System.identityHashCode(proxy);
                    case "equals": return proxy == a[0];
                    default: return signal + " handler";
                }
            };
            Object handler = Proxy.newProxyInstance(handlerClass.getClassLoader(), new Class<?>[] {handlerClass},
                    onSignal);
            Object signalObject = signalClass.getConstructor(String.class).newInstance(name);
            Object before = signalClass.getMethod("handle", signalClass, handlerClass).invoke(null, signalObject,
                    handler);
            if (before == ignored) {
                // Not installed by the VM, but put back all the same should a VM install it.
                signalClass.getMethod("handle", signalClass, handlerClass).invoke(null, signalObject, ignored);
            }
        }
    }
}
