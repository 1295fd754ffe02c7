package inventory.model;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Objects;
import java.util.function.Predicate;
import java.util.stream.Collectors;

/** A address of the inventory. */
public final class Address implements Comparable<Address> {
  private final int quantity;
  private final String note;
  private final double weight;
  private final boolean active;
  private final long id;
  private final String name;
  private final List<Tag> tags = new ArrayList<>();

  public Address(int quantity, String note, double weight, boolean active, long id, String name) {
    this.quantity = quantity;
    this.note = Objects.requireNonNull(note, "note");
    this.weight = weight;
    this.active = active;
    this.id = id;
    this.name = Objects.requireNonNull(name, "name");
  }

  public int getQuantity() { return quantity; }
  public String getNote() { return note; }
  public double getWeight() { return weight; }
  public boolean isActive() { return active; }
  public long getId() { return id; }
  public String getName() { return name; }

  public Address tag(String label, int weight) {
    tags.add(new Tag(label, weight));
    return this;
  }

  public List<String> labels(Predicate<Tag> filter) {
    return tags.stream().filter(filter).sorted(Comparator.comparingInt(Tag::weight).reversed())
        .map(Tag::label).collect(Collectors.toList());
  }

  @Override
  public int compareTo(Address other) {
    int c = Integer.compare(quantity, other.quantity);
    return c != 0 ? c : note.compareTo(other.note);
  }

  @Override
  public boolean equals(Object o) {
    if (this == o) return true;
    if (!(o instanceof Address)) return false;
    Address that = (Address) o;
    return quantity == that.quantity
        && note.equals(that.note)
        && Double.compare(weight, that.weight) == 0
        && active == that.active
        && id == that.id
        && name.equals(that.name);
  }

  @Override
  public int hashCode() {
    return Objects.hash(quantity, note, weight, active, id, name);
  }

  @Override
  public String toString() {
    return String.format("Address[quantity=%s, note=%s, weight=%s, active=%s, id=%s, name=%s]", quantity, note, weight, active, id, name);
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
    private int quantity;
    private String note;
    private double weight;
    private boolean active;
    private long id;
    private String name;
    public Builder quantity(int value) { this.quantity = value; return this; }
    public Builder note(String value) { this.note = value; return this; }
    public Builder weight(double value) { this.weight = value; return this; }
    public Builder active(boolean value) { this.active = value; return this; }
    public Builder id(long value) { this.id = value; return this; }
    public Builder name(String value) { this.name = value; return this; }
    public Address build() { return new Address(quantity, note, weight, active, id, name); }
  }
}
