package v;

/** Release 25: constructors that run statements before this(...) and super(...). */
final class Java25 {
    private Java25() {}

    static class Account {
        final long cents;

        Account(long cents) {
            C.hit("v.Java25$Account.<init>(long)");
            this.cents = cents;
        }
    }

    static final class Checked extends Account {
        final String owner;

        Checked(String owner, String amount) {
            C.hit("v.Java25$Checked.<init>(java.lang.String, java.lang.String)");
            if (owner.isBlank()) throw new IllegalArgumentException("no owner");
            long cents = Math.round(Double.parseDouble(amount) * 100);
            this.owner = owner;
            super(cents);
        }

        Checked(String line) {
            C.hit("v.Java25$Checked.<init>(java.lang.String)");
            int comma = line.indexOf(',');
            this(line.substring(0, comma), line.substring(comma + 1));
        }
    }

    static void run() {
        C.hit("v.Java25.run()");
        Checked a = new Checked("ann,12.34");
        String refused;
        try {
            new Checked(" ", "1");
            refused = "accepted";
        } catch (IllegalArgumentException e) {
            refused = e.getMessage();
        }
        System.out.println("java25: " + a.owner + " " + a.cents + " " + refused);
    }
}
