package zev.collector;

import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.Map;
import java.util.Set;

/**
 * One traced VM: its agent connection and the runtime's trace channel, matched by host id. It is
 * reported once both have ended (or the agent has, and no trace channel came).
 */
final class Session {
    final int hostId;
    final int traceHost;  // its rows' host in the trace database: hostId, unless an earlier VM of this run had that
    final String clientName;
    final long started = System.currentTimeMillis();

    // Agent side.
    int registered;
    int instrumented;
    boolean agentConnected;
    boolean agentDone;
    String agentError;

    // Runtime side.
    final Set<Integer> tracedReported = new LinkedHashSet<>();
    final CallTree tree = new CallTree();
    boolean traceAttached;
    boolean traceDone;
    boolean traceEnded;  // the runtime's end frame arrived: the trace is complete
    boolean endedByHalt;  // the VM halted: its exit hooks did not run
    final Map<String, Long> lost = new LinkedHashMap<>();  // events the runtime could not record, by reason
    String traceError;
    boolean runsRow;  // the host's row of runs is staged
    long rows;  // rows of the events table

    boolean graceOver;  // the agent went long enough ago that no trace channel is coming
    boolean reported;

    Session(int hostId, int traceHost, String clientName) {
        this.hostId = hostId;
        this.traceHost = traceHost;
        this.clientName = clientName;
    }

    synchronized boolean complete() {
        return agentDone && (traceAttached ? traceDone : graceOver);
    }
}
