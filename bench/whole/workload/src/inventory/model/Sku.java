package inventory.model;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Objects;
import java.util.function.Predicate;
import java.util.stream.Collectors;

/** A sku of the inventory. */
public final class Sku implements Comparable<Sku> {
  private final long created;
  private final double weight;
  private final double price;
  private final int level;
  private final String name;
  private final List<Tag> tags = new ArrayList<>();

  public Sku(long created, double weight, double price, int level, String name) {
    this.created = created;
    this.weight = weight;
    this.price = price;
    this.level = level;
    this.name = Objects.requireNonNull(name, "name");
  }

  public long getCreated() { return created; }
  public double getWeight() { return weight; }
  public double getPrice() { return price; }
  public int getLevel() { return level; }
  public String getName() { return name; }

  public Sku tag(String label, int weight) {
    tags.add(new Tag(label, weight));
    return this;
  }

  public List<String> labels(Predicate<Tag> filter) {
    return tags.stream().filter(filter).sorted(Comparator.comparingInt(Tag::weight).reversed())
        .map(Tag::label).collect(Collectors.toList());
  }

  @Override
  public int compareTo(Sku other) {
    int c = Long.compare(created, other.created);
    return c != 0 ? c : name.compareTo(other.name);
  }

  @Override
  public boolean equals(Object o) {
    if (this == o) return true;
    if (!(o instanceof Sku)) return false;
    Sku that = (Sku) o;
    return created == that.created
        && Double.compare(weight, that.weight) == 0
        && Double.compare(price, that.price) == 0
        && level == that.level
        && name.equals(that.name);
  }

  @Override
  public int hashCode() {
    return Objects.hash(created, weight, price, level, name);
  }

  @Override
  public String toString() {
    return String.format("Sku[created=%s, weight=%s, price=%s, level=%s, name=%s]", created, weight, price, level, name);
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
    private long created;
    private double weight;
    private double price;
    private int level;
    private String name;
    public Builder created(long value) { this.created = value; return this; }
    public Builder weight(double value) { this.weight = value; return this; }
    public Builder price(double value) { this.price = value; return this; }
    public Builder level(int value) { this.level = value; return this; }
    public Builder name(String value) { this.name = value; return this; }
    public Sku build() { return new Sku(created, weight, price, level, name); }
  }
}
