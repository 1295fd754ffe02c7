package inventory.model;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Objects;
import java.util.function.Predicate;
import java.util.stream.Collectors;

/** A orderline of the inventory. */
public final class OrderLine implements Comparable<OrderLine> {
  private final int level;
  private final String note;
  private final long created;
  private final String code;
  private final List<Tag> tags = new ArrayList<>();

  public OrderLine(int level, String note, long created, String code) {
    this.level = level;
    this.note = Objects.requireNonNull(note, "note");
    this.created = created;
    this.code = Objects.requireNonNull(code, "code");
  }

  public int getLevel() { return level; }
  public String getNote() { return note; }
  public long getCreated() { return created; }
  public String getCode() { return code; }

  public OrderLine tag(String label, int weight) {
    tags.add(new Tag(label, weight));
    return this;
  }

  public List<String> labels(Predicate<Tag> filter) {
    return tags.stream().filter(filter).sorted(Comparator.comparingInt(Tag::weight).reversed())
        .map(Tag::label).collect(Collectors.toList());
  }

  @Override
  public int compareTo(OrderLine other) {
    int c = Integer.compare(level, other.level);
    return c != 0 ? c : note.compareTo(other.note);
  }

  @Override
  public boolean equals(Object o) {
    if (this == o) return true;
    if (!(o instanceof OrderLine)) return false;
    OrderLine that = (OrderLine) o;
    return level == that.level
        && note.equals(that.note)
        && created == that.created
        && code.equals(that.code);
  }

  @Override
  public int hashCode() {
    return Objects.hash(level, note, created, code);
  }

  @Override
  public String toString() {
    return String.format("OrderLine[level=%s, note=%s, created=%s, code=%s]", level, note, created, code);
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
    private int level;
    private String note;
    private long created;
    private String code;
    public Builder level(int value) { this.level = value; return this; }
    public Builder note(String value) { this.note = value; return this; }
    public Builder created(long value) { this.created = value; return this; }
    public Builder code(String value) { this.code = value; return this; }
    public OrderLine build() { return new OrderLine(level, note, created, code); }
  }
}
