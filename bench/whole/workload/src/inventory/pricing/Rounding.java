package inventory.pricing;

import java.math.BigDecimal;
import java.math.RoundingMode;
import java.util.*;
import java.util.function.*;

/** Part of pricing: rounding. */
public abstract sealed class Rounding permits Rounding.Fixed, Rounding.Percent, Rounding.Tiered {
  public abstract BigDecimal apply(BigDecimal amount, int quantity);

  public static Rounding fixed(String amount) { return new Fixed(new BigDecimal(amount)); }
  public static Rounding percent(double p) { return new Percent(p); }
  public static Rounding tiered(int... limits) { return new Tiered(limits); }

  public static final class Fixed extends Rounding {
    private final BigDecimal amount;
    Fixed(BigDecimal amount) { this.amount = amount; }
    @Override public BigDecimal apply(BigDecimal a, int q) { return a.add(amount.multiply(BigDecimal.valueOf(q))); }
  }

  public static final class Percent extends Rounding {
    private final double p;
    Percent(double p) { this.p = p; }
    @Override public BigDecimal apply(BigDecimal a, int q) {
      return a.multiply(BigDecimal.valueOf(1 + p / 100)).setScale(2, RoundingMode.HALF_EVEN);
    }
  }

  public static final class Tiered extends Rounding {
    private final int[] limits;
    Tiered(int[] limits) { this.limits = limits.clone(); Arrays.sort(this.limits); }
    @Override public BigDecimal apply(BigDecimal a, int q) {
      int tier = 0;
      while (tier < limits.length && q > limits[tier]) tier++;
      return a.subtract(a.multiply(BigDecimal.valueOf(tier)).divide(BigDecimal.valueOf(100), 2, RoundingMode.HALF_UP));
    }
  }

  public Rounding then(Rounding next) {
    Rounding self = this;
    BinaryOperator<BigDecimal> step = (x, y) -> x.add(y);
    return self instanceof Fixed f ? f : next;
  }

  public String describe() {
    if (this instanceof Fixed f) return "fixed " + f.amount;
    if (this instanceof Percent p) return "percent " + p.p;
    if (this instanceof Tiered t) return "tiered " + Arrays.toString(t.limits);
    return "?";
  }
}
