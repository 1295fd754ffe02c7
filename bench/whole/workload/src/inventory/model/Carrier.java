package inventory.model;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Objects;
import java.util.function.Predicate;
import java.util.stream.Collectors;

/** A carrier of the inventory. */
public final class Carrier implements Comparable<Carrier> {
  private final String code;
  private final String name;
  private final String note;
  private final boolean active;
  private final int quantity;
  private final double price;
  private final List<Tag> tags = new ArrayList<>();

  public Carrier(String code, String name, String note, boolean active, int quantity, double price) {
    this.code = Objects.requireNonNull(code, "code");
    this.name = Objects.requireNonNull(name, "name");
    this.note = Objects.requireNonNull(note, "note");
    this.active = active;
    this.quantity = quantity;
    this.price = price;
  }

  public String getCode() { return code; }
  public String getName() { return name; }
  public String getNote() { return note; }
  public boolean isActive() { return active; }
  public int getQuantity() { return quantity; }
  public double getPrice() { return price; }

  public Carrier tag(String label, int weight) {
    tags.add(new Tag(label, weight));
    return this;
  }

  public List<String> labels(Predicate<Tag> filter) {
    return tags.stream().filter(filter).sorted(Comparator.comparingInt(Tag::weight).reversed())
        .map(Tag::label).collect(Collectors.toList());
  }

  @Override
  public int compareTo(Carrier other) {
    int c = Integer.compare(quantity, other.quantity);
    return c != 0 ? c : code.compareTo(other.code);
  }

  @Override
  public boolean equals(Object o) {
    if (this == o) return true;
    if (!(o instanceof Carrier)) return false;
    Carrier that = (Carrier) o;
    return code.equals(that.code)
        && name.equals(that.name)
        && note.equals(that.note)
        && active == that.active
        && quantity == that.quantity
        && Double.compare(price, that.price) == 0;
  }

  @Override
  public int hashCode() {
    return Objects.hash(code, name, note, active, quantity, price);
  }

  @Override
  public String toString() {
    return String.format("Carrier[code=%s, name=%s, note=%s, active=%s, quantity=%s, price=%s]", code, name, note, active, quantity, price);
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
    private String code;
    private String name;
    private String note;
    private boolean active;
    private int quantity;
    private double price;
    public Builder code(String value) { this.code = value; return this; }
    public Builder name(String value) { this.name = value; return this; }
    public Builder note(String value) { this.note = value; return this; }
    public Builder active(boolean value) { this.active = value; return this; }
    public Builder quantity(int value) { this.quantity = value; return this; }
    public Builder price(double value) { this.price = value; return this; }
    public Carrier build() { return new Carrier(code, name, note, active, quantity, price); }
  }
}
