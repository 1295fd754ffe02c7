package inventory.model;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Objects;
import java.util.function.Predicate;
import java.util.stream.Collectors;

/** A order of the inventory. */
public final class Order implements Comparable<Order> {
  private final long created;
  private final double weight;
  private final String note;
  private final int level;
  private final boolean active;
  private final long id;
  private final List<Tag> tags = new ArrayList<>();

  public Order(long created, double weight, String note, int level, boolean active, long id) {
    this.created = created;
    this.weight = weight;
    this.note = Objects.requireNonNull(note, "note");
    this.level = level;
    this.active = active;
    this.id = id;
  }

  public long getCreated() { return created; }
  public double getWeight() { return weight; }
  public String getNote() { return note; }
  public int getLevel() { return level; }
  public boolean isActive() { return active; }
  public long getId() { return id; }

  public Order tag(String label, int weight) {
    tags.add(new Tag(label, weight));
    return this;
  }

  public List<String> labels(Predicate<Tag> filter) {
    return tags.stream().filter(filter).sorted(Comparator.comparingInt(Tag::weight).reversed())
        .map(Tag::label).collect(Collectors.toList());
  }

  @Override
  public int compareTo(Order other) {
    int c = Long.compare(created, other.created);
    return c != 0 ? c : note.compareTo(other.note);
  }

  @Override
  public boolean equals(Object o) {
    if (this == o) return true;
    if (!(o instanceof Order)) return false;
    Order that = (Order) o;
    return created == that.created
        && Double.compare(weight, that.weight) == 0
        && note.equals(that.note)
        && level == that.level
        && active == that.active
        && id == that.id;
  }

  @Override
  public int hashCode() {
    return Objects.hash(created, weight, note, level, active, id);
  }

  @Override
  public String toString() {
    return String.format("Order[created=%s, weight=%s, note=%s, level=%s, active=%s, id=%s]", created, weight, note, level, active, id);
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
    private String note;
    private int level;
    private boolean active;
    private long id;
    public Builder created(long value) { this.created = value; return this; }
    public Builder weight(double value) { this.weight = value; return this; }
    public Builder note(String value) { this.note = value; return this; }
    public Builder level(int value) { this.level = value; return this; }
    public Builder active(boolean value) { this.active = value; return this; }
    public Builder id(long value) { this.id = value; return this; }
    public Order build() { return new Order(created, weight, note, level, active, id); }
  }
}
