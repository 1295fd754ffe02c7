package inventory.model;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Objects;
import java.util.function.Predicate;
import java.util.stream.Collectors;

/** A category of the inventory. */
public final class Category implements Comparable<Category> {
  private final String name;
  private final String code;
  private final int level;
  private final double price;
  private final List<Tag> tags = new ArrayList<>();

  public Category(String name, String code, int level, double price) {
    this.name = Objects.requireNonNull(name, "name");
    this.code = Objects.requireNonNull(code, "code");
    this.level = level;
    this.price = price;
  }

  public String getName() { return name; }
  public String getCode() { return code; }
  public int getLevel() { return level; }
  public double getPrice() { return price; }

  public Category tag(String label, int weight) {
    tags.add(new Tag(label, weight));
    return this;
  }

  public List<String> labels(Predicate<Tag> filter) {
    return tags.stream().filter(filter).sorted(Comparator.comparingInt(Tag::weight).reversed())
        .map(Tag::label).collect(Collectors.toList());
  }

  @Override
  public int compareTo(Category other) {
    int c = Integer.compare(level, other.level);
    return c != 0 ? c : name.compareTo(other.name);
  }

  @Override
  public boolean equals(Object o) {
    if (this == o) return true;
    if (!(o instanceof Category)) return false;
    Category that = (Category) o;
    return name.equals(that.name)
        && code.equals(that.code)
        && level == that.level
        && Double.compare(price, that.price) == 0;
  }

  @Override
  public int hashCode() {
    return Objects.hash(name, code, level, price);
  }

  @Override
  public String toString() {
    return String.format("Category[name=%s, code=%s, level=%s, price=%s]", name, code, level, price);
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
    private String code;
    private int level;
    private double price;
    public Builder name(String value) { this.name = value; return this; }
    public Builder code(String value) { this.code = value; return this; }
    public Builder level(int value) { this.level = value; return this; }
    public Builder price(double value) { this.price = value; return this; }
    public Category build() { return new Category(name, code, level, price); }
  }
}
