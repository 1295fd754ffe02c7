package sample;

/** Runs every sample path and describes what happened, for comparison with and without probes. */
public final class Scenario {
    private Scenario() {}

    public static String run() {
        StringBuilder r = new StringBuilder();
        Tricky t = new Tricky(-7);
        r.append(t.value()).append(',').append(new Tricky("12").value()).append(',');
        r.append(t.add(3L, 2.5, 1, 2, 3)).append(',').append(t.add(1L, 0.0)).append(',');
        for (int k : new int[] {0, 5, 7, 8}) r.append(t.sw(k)).append(',');
        r.append(t.monitor()).append(',').append(t.loops()).append(',');
        try {
            Tricky.throwsThrough(3);
        } catch (IllegalStateException e) {
            r.append("caught ").append(e.getMessage()).append(',');
        }
        try {
            new Tricky(5000);
        } catch (IllegalArgumentException e) {
            r.append("ctor ").append(e.getMessage()).append(',');
        }
        Shape s = Shape.make(9);
        r.append(s.sides()).append(',').append(s.value()).append(',').append(Tricky.TABLE[4]);
        return r.toString();
    }
}
