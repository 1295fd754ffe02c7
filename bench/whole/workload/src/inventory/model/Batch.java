package inventory.model;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Objects;
import java.util.function.Predicate;
import java.util.stream.Collectors;

/** A batch of the inventory. */
public final class Batch implements Comparable<Batch> {
  private final String name;
  private final int quantity;
  private final double weight;
  private final String note;
  private final boolean active;
  private final List<Tag> tags = new ArrayList<>();

  public Batch(String name, int quantity, double weight, String note, boolean active) {
    this.name = Objects.requireNonNull(name, "name");
    this.quantity = quantity;
    this.weight = weight;
    this.note = Objects.requireNonNull(note, "note");
    this.active = active;
  }

  public String getName() { return name; }
  public int getQuantity() { return quantity; }
  public double getWeight() { return weight; }
  public String getNote() { return note; }
  public boolean isActive() { return active; }

  public Batch tag(String label, int weight) {
    tags.add(new Tag(label, weight));
    return this;
  }

  public List<String> labels(Predicate<Tag> filter) {
    return tags.stream().filter(filter).sorted(Comparator.comparingInt(Tag::weight).reversed())
        .map(Tag::label).collect(Collectors.toList());
  }

  @Override
  public int compareTo(Batch other) {
    int c = Integer.compare(quantity, other.quantity);
    return c != 0 ? c : name.compareTo(other.name);
  }

  @Override
  public boolean equals(Object o) {
    if (this == o) return true;
    if (!(o instanceof Batch)) return false;
    Batch that = (Batch) o;
    return name.equals(that.name)
        && quantity == that.quantity
        && Double.compare(weight, that.weight) == 0
        && note.equals(that.note)
        && active == that.active;
  }

  @Override
  public int hashCode() {
    return Objects.hash(name, quantity, weight, note, active);
  }

  @Override
  public String toString() {
    return String.format("Batch[name=%s, quantity=%s, weight=%s, note=%s, active=%s]", name, quantity, weight, note, active);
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
    private int quantity;
    private double weight;
    private String note;
    private boolean active;
    public Builder name(String value) { this.name = value; return this; }
    public Builder quantity(int value) { this.quantity = value; return this; }
    public Builder weight(double value) { this.weight = value; return this; }
    public Builder note(String value) { this.note = value; return this; }
    public Builder active(boolean value) { this.active = value; return this; }
    public Batch build() { return new Batch(name, quantity, weight, note, active); }
  }
}
