package inventory.model;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Objects;
import java.util.function.Predicate;
import java.util.stream.Collectors;

/** A parcel of the inventory. */
public final class Parcel implements Comparable<Parcel> {
  private final boolean active;
  private final String note;
  private final long created;
  private final String code;
  private final int quantity;
  private final List<Tag> tags = new ArrayList<>();

  public Parcel(boolean active, String note, long created, String code, int quantity) {
    this.active = active;
    this.note = Objects.requireNonNull(note, "note");
    this.created = created;
    this.code = Objects.requireNonNull(code, "code");
    this.quantity = quantity;
  }

  public boolean isActive() { return active; }
  public String getNote() { return note; }
  public long getCreated() { return created; }
  public String getCode() { return code; }
  public int getQuantity() { return quantity; }

  public Parcel tag(String label, int weight) {
    tags.add(new Tag(label, weight));
    return this;
  }

  public List<String> labels(Predicate<Tag> filter) {
    return tags.stream().filter(filter).sorted(Comparator.comparingInt(Tag::weight).reversed())
        .map(Tag::label).collect(Collectors.toList());
  }

  @Override
  public int compareTo(Parcel other) {
    int c = Long.compare(created, other.created);
    return c != 0 ? c : note.compareTo(other.note);
  }

  @Override
  public boolean equals(Object o) {
    if (this == o) return true;
    if (!(o instanceof Parcel)) return false;
    Parcel that = (Parcel) o;
    return active == that.active
        && note.equals(that.note)
        && created == that.created
        && code.equals(that.code)
        && quantity == that.quantity;
  }

  @Override
  public int hashCode() {
    return Objects.hash(active, note, created, code, quantity);
  }

  @Override
  public String toString() {
    return String.format("Parcel[active=%s, note=%s, created=%s, code=%s, quantity=%s]", active, note, created, code, quantity);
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
    private String note;
    private long created;
    private String code;
    private int quantity;
    public Builder active(boolean value) { this.active = value; return this; }
    public Builder note(String value) { this.note = value; return this; }
    public Builder created(long value) { this.created = value; return this; }
    public Builder code(String value) { this.code = value; return this; }
    public Builder quantity(int value) { this.quantity = value; return this; }
    public Parcel build() { return new Parcel(active, note, created, code, quantity); }
  }
}
