package testapp;

import java.zev.TestLog;
import java.zev._AgConfig;
import java.zev.ObjectIdentity;

/**
 * A traced program for tests that run a real java process with the agent. Each argument is
 * one action, done in order, each recorded in the TestLog (echoed with -Dzev.test.echo=true):
 *   config     "config <hostId> <host> <port> <clientName>" from the agent's natives
 *   identity   "identity <id>" of a new object
 *   throw      throws and catches an IllegalStateException in thrower()
 *   load       loads testapp.Loaded
 */
public final class Main {
    public static void main(String[] args) {
        for (String action : args) {
            if (action.equals("config")) {
                TestLog.add("config " + _AgConfig.getHostId() + " " + _AgConfig.getCollectorHost()
                        + " " + _AgConfig.getCollectorPort() + " " + _AgConfig.getClientName());
            } else if (action.equals("identity")) {
                TestLog.add("identity " + ObjectIdentity.get15(new Object()));
            } else if (action.equals("throw")) {
                try {
                    thrower();
                } catch (IllegalStateException e) {
                    TestLog.add("caught " + e.getMessage());
                }
            } else if (action.equals("load")) {
                TestLog.add("loaded " + Loaded.value());
            } else {
                TestLog.add("unknown action " + action);
            }
        }
        TestLog.add("done");
    }

    static void thrower() {
        throw new IllegalStateException("thrown by testapp");
    }
}
