package inventory.model;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Objects;
import java.util.function.Predicate;
import java.util.stream.Collectors;

/** A location of the inventory. */
public final class Location implements Comparable<Location> {
  private final boolean active;
  private final long id;
  private final int level;
  private final String note;
  private final String name;
  private final double weight;
  private final List<Tag> tags = new ArrayList<>();

  public Location(boolean active, long id, int level, String note, String name, double weight) {
    this.active = active;
    this.id = id;
    this.level = level;
    this.note = Objects.requireNonNull(note, "note");
    this.name = Objects.requireNonNull(name, "name");
    this.weight = weight;
  }

  public boolean isActive() { return active; }
  public long getId() { return id; }
  public int getLevel() { return level; }
  public String getNote() { return note; }
  public String getName() { return name; }
  public double getWeight() { return weight; }

  public Location tag(String label, int weight) {
    tags.add(new Tag(label, weight));
    return this;
  }

  public List<String> labels(Predicate<Tag> filter) {
    return tags.stream().filter(filter).sorted(Comparator.comparingInt(Tag::weight).reversed())
        .map(Tag::label).collect(Collectors.toList());
  }

  @Override
  public int compareTo(Location other) {
    int c = Long.compare(id, other.id);
    return c != 0 ? c : note.compareTo(other.note);
  }

  @Override
  public boolean equals(Object o) {
    if (this == o) return true;
    if (!(o instanceof Location)) return false;
    Location that = (Location) o;
    return active == that.active
        && id == that.id
        && level == that.level
        && note.equals(that.note)
        && name.equals(that.name)
        && Double.compare(weight, that.weight) == 0;
  }

  @Override
  public int hashCode() {
    return Objects.hash(active, id, level, note, name, weight);
  }

  @Override
  public String toString() {
    return String.format("Location[active=%s, id=%s, level=%s, note=%s, name=%s, weight=%s]", active, id, level, note, name, weight);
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
    private boolean active;
    private long id;
    private int level;
    private String note;
    private String name;
    private double weight;
    public Builder active(boolean value) { this.active = value; return this; }
    public Builder id(long value) { this.id = value; return this; }
    public Builder level(int value) { this.level = value; return this; }
    public Builder note(String value) { this.note = value; return this; }
    public Builder name(String value) { this.name = value; return this; }
    public Builder weight(double value) { this.weight = value; return this; }
    public Location build() { return new Location(active, id, level, note, name, weight); }
  }
}
