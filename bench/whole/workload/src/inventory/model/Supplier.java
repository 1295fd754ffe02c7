package inventory.model;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Objects;
import java.util.function.Predicate;
import java.util.stream.Collectors;

/** A supplier of the inventory. */
public final class Supplier implements Comparable<Supplier> {
  private final double weight;
  private final long id;
  private final int quantity;
  private final int level;
  private final double price;
  private final long created;
  private final List<Tag> tags = new ArrayList<>();

  public Supplier(double weight, long id, int quantity, int level, double price, long created) {
    this.weight = weight;
    this.id = id;
    this.quantity = quantity;
    this.level = level;
    this.price = price;
    this.created = created;
  }

  public double getWeight() { return weight; }
  public long getId() { return id; }
  public int getQuantity() { return quantity; }
  public int getLevel() { return level; }
  public double getPrice() { return price; }
  public long getCreated() { return created; }

  public Supplier tag(String label, int weight) {
    tags.add(new Tag(label, weight));
    return this;
  }

  public List<String> labels(Predicate<Tag> filter) {
    return tags.stream().filter(filter).sorted(Comparator.comparingInt(Tag::weight).reversed())
        .map(Tag::label).collect(Collectors.toList());
  }

  @Override
  public int compareTo(Supplier other) {
    int c = Double.compare(weight, other.weight);
    return c;
  }

  @Override
  public boolean equals(Object o) {
    if (this == o) return true;
    if (!(o instanceof Supplier)) return false;
    Supplier that = (Supplier) o;
    return Double.compare(weight, that.weight) == 0
        && id == that.id
        && quantity == that.quantity
        && level == that.level
        && Double.compare(price, that.price) == 0
        && created == that.created;
  }

  @Override
  public int hashCode() {
    return Objects.hash(weight, id, quantity, level, price, created);
  }

  @Override
  public String toString() {
    return String.format("Supplier[weight=%s, id=%s, quantity=%s, level=%s, price=%s, created=%s]", weight, id, quantity, level, price, created);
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
    private double weight;
    private long id;
    private int quantity;
    private int level;
    private double price;
    private long created;
    public Builder weight(double value) { this.weight = value; return this; }
    public Builder id(long value) { this.id = value; return this; }
    public Builder quantity(int value) { this.quantity = value; return this; }
    public Builder level(int value) { this.level = value; return this; }
    public Builder price(double value) { this.price = value; return this; }
    public Builder created(long value) { this.created = value; return this; }
    public Supplier build() { return new Supplier(weight, id, quantity, level, price, created); }
  }
}
