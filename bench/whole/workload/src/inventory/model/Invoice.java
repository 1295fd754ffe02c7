package inventory.model;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Objects;
import java.util.function.Predicate;
import java.util.stream.Collectors;

/** A invoice of the inventory. */
public final class Invoice implements Comparable<Invoice> {
  private final int level;
  private final int quantity;
  private final boolean active;
  private final double price;
  private final List<Tag> tags = new ArrayList<>();

  public Invoice(int level, int quantity, boolean active, double price) {
    this.level = level;
    this.quantity = quantity;
    this.active = active;
    this.price = price;
  }

  public int getLevel() { return level; }
  public int getQuantity() { return quantity; }
  public boolean isActive() { return active; }
  public double getPrice() { return price; }

  public Invoice tag(String label, int weight) {
    tags.add(new Tag(label, weight));
    return this;
  }

  public List<String> labels(Predicate<Tag> filter) {
    return tags.stream().filter(filter).sorted(Comparator.comparingInt(Tag::weight).reversed())
        .map(Tag::label).collect(Collectors.toList());
  }

  @Override
  public int compareTo(Invoice other) {
    int c = Integer.compare(level, other.level);
    return c;
  }

  @Override
  public boolean equals(Object o) {
    if (this == o) return true;
    if (!(o instanceof Invoice)) return false;
    Invoice that = (Invoice) o;
    return level == that.level
        && quantity == that.quantity
        && active == that.active
        && Double.compare(price, that.price) == 0;
  }

  @Override
  public int hashCode() {
    return Objects.hash(level, quantity, active, price);
  }

  @Override
  public String toString() {
    return String.format("Invoice[level=%s, quantity=%s, active=%s, price=%s]", level, quantity, active, price);
  }

  /** A label with a weight. */
  public record Tag(String label, int weight) {
    public Tag {
      if (weight < 0) throw new IllegalArgumentException("weight " + weight);
    }
  }

  public enum State {
    NEW, CHECKED, HELD, RELEASED, RETIRED;

    public State next() {
      return switch (this) {
        case NEW -> CHECKED;
        case CHECKED -> HELD;
        case HELD -> RELEASED;
        case RELEASED, RETIRED -> RETIRED;
      };
    }
  }

  public static final class Builder {
    private int level;
    private int quantity;
    private boolean active;
    private double price;
    public Builder level(int value) { this.level = value; return this; }
    public Builder quantity(int value) { this.quantity = value; return this; }
    public Builder active(boolean value) { this.active = value; return this; }
    public Builder price(double value) { this.price = value; return this; }
    public Invoice build() { return new Invoice(level, quantity, active, price); }
  }
}
