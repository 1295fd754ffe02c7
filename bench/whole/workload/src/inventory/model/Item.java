package inventory.model;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Objects;
import java.util.function.Predicate;
import java.util.stream.Collectors;

/** A item of the inventory. */
public final class Item implements Comparable<Item> {
  private final String name;
  private final int level;
  private final String note;
  private final String code;
  private final List<Tag> tags = new ArrayList<>();

  public Item(String name, int level, String note, String code) {
    this.name = Objects.requireNonNull(name, "name");
    this.level = level;
    this.note = Objects.requireNonNull(note, "note");
    this.code = Objects.requireNonNull(code, "code");
  }

  public String getName() { return name; }
  public int getLevel() { return level; }
  public String getNote() { return note; }
  public String getCode() { return code; }

  public Item tag(String label, int weight) {
    tags.add(new Tag(label, weight));
    return this;
  }

  public List<String> labels(Predicate<Tag> filter) {
    return tags.stream().filter(filter).sorted(Comparator.comparingInt(Tag::weight).reversed())
        .map(Tag::label).collect(Collectors.toList());
  }

  @Override
  public int compareTo(Item other) {
    int c = Integer.compare(level, other.level);
    return c != 0 ? c : name.compareTo(other.name);
  }

  @Override
  public boolean equals(Object o) {
    if (this == o) return true;
    if (!(o instanceof Item)) return false;
    Item that = (Item) o;
    return name.equals(that.name)
        && level == that.level
        && note.equals(that.note)
        && code.equals(that.code);
  }

  @Override
  public int hashCode() {
    return Objects.hash(name, level, note, code);
  }

  @Override
  public String toString() {
    return String.format("Item[name=%s, level=%s, note=%s, code=%s]", name, level, note, code);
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
    private int level;
    private String note;
    private String code;
    public Builder name(String value) { this.name = value; return this; }
    public Builder level(int value) { this.level = value; return this; }
    public Builder note(String value) { this.note = value; return this; }
    public Builder code(String value) { this.code = value; return this; }
    public Item build() { return new Item(name, level, note, code); }
  }
}
