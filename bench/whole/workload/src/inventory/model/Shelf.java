package inventory.model;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Objects;
import java.util.function.Predicate;
import java.util.stream.Collectors;

/** A shelf of the inventory. */
public final class Shelf implements Comparable<Shelf> {
  private final int level;
  private final double price;
  private final long created;
  private final double weight;
  private final int quantity;
  private final List<Tag> tags = new ArrayList<>();

  public Shelf(int level, double price, long created, double weight, int quantity) {
    this.level = level;
    this.price = price;
    this.created = created;
    this.weight = weight;
    this.quantity = quantity;
  }

  public int getLevel() { return level; }
  public double getPrice() { return price; }
  public long getCreated() { return created; }
  public double getWeight() { return weight; }
  public int getQuantity() { return quantity; }

  public Shelf tag(String label, int weight) {
    tags.add(new Tag(label, weight));
    return this;
  }

  public List<String> labels(Predicate<Tag> filter) {
    return tags.stream().filter(filter).sorted(Comparator.comparingInt(Tag::weight).reversed())
        .map(Tag::label).collect(Collectors.toList());
  }

  @Override
  public int compareTo(Shelf other) {
    int c = Integer.compare(level, other.level);
    return c;
  }

  @Override
  public boolean equals(Object o) {
    if (this == o) return true;
    if (!(o instanceof Shelf)) return false;
    Shelf that = (Shelf) o;
    return level == that.level
        && Double.compare(price, that.price) == 0
        && created == that.created
        && Double.compare(weight, that.weight) == 0
        && quantity == that.quantity;
  }

  @Override
  public int hashCode() {
    return Objects.hash(level, price, created, weight, quantity);
  }

  @Override
  public String toString() {
    return String.format("Shelf[level=%s, price=%s, created=%s, weight=%s, quantity=%s]", level, price, created, weight, quantity);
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
    private double price;
    private long created;
    private double weight;
    private int quantity;
    public Builder level(int value) { this.level = value; return this; }
    public Builder price(double value) { this.price = value; return this; }
    public Builder created(long value) { this.created = value; return this; }
    public Builder weight(double value) { this.weight = value; return this; }
    public Builder quantity(int value) { this.quantity = value; return this; }
    public Shelf build() { return new Shelf(level, price, created, weight, quantity); }
  }
}
