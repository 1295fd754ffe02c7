package inventory.model;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Objects;
import java.util.function.Predicate;
import java.util.stream.Collectors;

/** A customer of the inventory. */
public final class Customer implements Comparable<Customer> {
  private final String name;
  private final double weight;
  private final int level;
  private final long created;
  private final String code;
  private final List<Tag> tags = new ArrayList<>();

  public Customer(String name, double weight, int level, long created, String code) {
    this.name = Objects.requireNonNull(name, "name");
    this.weight = weight;
    this.level = level;
    this.created = created;
    this.code = Objects.requireNonNull(code, "code");
  }

  public String getName() { return name; }
  public double getWeight() { return weight; }
  public int getLevel() { return level; }
  public long getCreated() { return created; }
  public String getCode() { return code; }

  public Customer tag(String label, int weight) {
    tags.add(new Tag(label, weight));
    return this;
  }

  public List<String> labels(Predicate<Tag> filter) {
    return tags.stream().filter(filter).sorted(Comparator.comparingInt(Tag::weight).reversed())
        .map(Tag::label).collect(Collectors.toList());
  }

  @Override
  public int compareTo(Customer other) {
    int c = Double.compare(weight, other.weight);
    return c != 0 ? c : name.compareTo(other.name);
  }

  @Override
  public boolean equals(Object o) {
    if (this == o) return true;
    if (!(o instanceof Customer)) return false;
    Customer that = (Customer) o;
    return name.equals(that.name)
        && Double.compare(weight, that.weight) == 0
        && level == that.level
        && created == that.created
        && code.equals(that.code);
  }

  @Override
  public int hashCode() {
    return Objects.hash(name, weight, level, created, code);
  }

  @Override
  public String toString() {
    return String.format("Customer[name=%s, weight=%s, level=%s, created=%s, code=%s]", name, weight, level, created, code);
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
    private String name;
    private double weight;
    private int level;
    private long created;
    private String code;
    public Builder name(String value) { this.name = value; return this; }
    public Builder weight(double value) { this.weight = value; return this; }
    public Builder level(int value) { this.level = value; return this; }
    public Builder created(long value) { this.created = value; return this; }
    public Builder code(String value) { this.code = value; return this; }
    public Customer build() { return new Customer(name, weight, level, created, code); }
  }
}
