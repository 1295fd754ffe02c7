package zev.query;

import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.util.ArrayList;
import java.util.Collection;
import java.util.List;
import java.util.TreeSet;

/**
 * The events a host lost, said under a table that pairs enters with exits: the trace does not say
 * where the losses were, and an enter kept whose exit was lost takes the next exit of its method,
 * so a call near a loss may show a duration, result or caller that is not its own.
 */
final class Losses {
    private Losses() {}

    /** One line on standard error for each of the hosts that lost events. */
    static void note(Connection db, Collection<Integer> hosts) throws SQLException {
        for (int host : new TreeSet<>(hosts)) {
            long lost = 0;
            List<String> why = new ArrayList<>();
            try (PreparedStatement ps = db.prepareStatement("SELECT reason, sum(events) FROM lost WHERE host = ?"
                    + " GROUP BY reason ORDER BY min(rowid)")) {
                ps.setInt(1, host);
                try (ResultSet r = ps.executeQuery()) {
                    while (r.next()) {
                        if (r.getLong(2) <= 0) continue;
                        lost += r.getLong(2);
                        why.add(r.getString(1) + ": " + r.getLong(2));
                    }
                }
            }
            if (lost == 0) continue;
            System.err.println("zev: host " + host + " lost " + lost + " events (" + String.join("; ", why)
                    + "): a call near a loss may show another call's exit, none, or the wrong caller");
        }
    }
}
