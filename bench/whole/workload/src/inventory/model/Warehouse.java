package inventory.model;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Objects;
import java.util.function.Predicate;
import java.util.stream.Collectors;

/** A warehouse of the inventory. */
public final class Warehouse implements Comparable<Warehouse> {
  private final String note;
  private final String name;
  private final long created;
  private final int quantity;
  private final List<Tag> tags = new ArrayList<>();

  public Warehouse(String note, String name, long created, int quantity) {
    this.note = Objects.requireNonNull(note, "note");
    this.name = Objects.requireNonNull(name, "name");
    this.created = created;
    this.quantity = quantity;
  }

  public String getNote() { return note; }
  public String getName() { return name; }
  public long getCreated() { return created; }
  public int getQuantity() { return quantity; }

  public Warehouse tag(String label, int weight) {
    tags.add(new Tag(label, weight));
    return this;
  }

  public List<String> labels(Predicate<Tag> filter) {
    return tags.stream().filter(filter).sorted(Comparator.comparingInt(Tag::weight).reversed())
        .map(Tag::label).collect(Collectors.toList());
  }

  @Override
  public int compareTo(Warehouse other) {
    int c = Long.compare(created, other.created);
    return c != 0 ? c : note.compareTo(other.note);
  }

  @Override
  public boolean equals(Object o) {
    if (this == o) return true;
    if (!(o instanceof Warehouse)) return false;
    Warehouse that = (Warehouse) o;
    return note.equals(that.note)
        && name.equals(that.name)
        && created == that.created
        && quantity == that.quantity;
  }

  @Override
  public int hashCode() {
    return Objects.hash(note, name, created, quantity);
  }

  @Override
  public String toString() {
    return String.format("Warehouse[note=%s, name=%s, created=%s, quantity=%s]", note, name, created, quantity);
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
    private String note;
    private String name;
    private long created;
    private int quantity;
    public Builder note(String value) { this.note = value; return this; }
    public Builder name(String value) { this.name = value; return this; }
    public Builder created(long value) { this.created = value; return this; }
    public Builder quantity(int value) { this.quantity = value; return this; }
    public Warehouse build() { return new Warehouse(note, name, created, quantity); }
  }
}
