package inventory.model;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Objects;
import java.util.function.Predicate;
import java.util.stream.Collectors;

/** A shipment of the inventory. */
public final class Shipment implements Comparable<Shipment> {
  private final String note;
  private final int quantity;
  private final double price;
  private final boolean active;
  private final List<Tag> tags = new ArrayList<>();

  public Shipment(String note, int quantity, double price, boolean active) {
    this.note = Objects.requireNonNull(note, "note");
    this.quantity = quantity;
    this.price = price;
    this.active = active;
  }

  public String getNote() { return note; }
  public int getQuantity() { return quantity; }
  public double getPrice() { return price; }
  public boolean isActive() { return active; }

  public Shipment tag(String label, int weight) {
    tags.add(new Tag(label, weight));
    return this;
  }

  public List<String> labels(Predicate<Tag> filter) {
    return tags.stream().filter(filter).sorted(Comparator.comparingInt(Tag::weight).reversed())
        .map(Tag::label).collect(Collectors.toList());
  }

  @Override
  public int compareTo(Shipment other) {
    int c = Integer.compare(quantity, other.quantity);
    return c != 0 ? c : note.compareTo(other.note);
  }

  @Override
  public boolean equals(Object o) {
    if (this == o) return true;
    if (!(o instanceof Shipment)) return false;
    Shipment that = (Shipment) o;
    return note.equals(that.note)
        && quantity == that.quantity
        && Double.compare(price, that.price) == 0
        && active == that.active;
  }

  @Override
  public int hashCode() {
    return Objects.hash(note, quantity, price, active);
  }

  @Override
  public String toString() {
    return String.format("Shipment[note=%s, quantity=%s, price=%s, active=%s]", note, quantity, price, active);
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
    private int quantity;
    private double price;
    private boolean active;
    public Builder note(String value) { this.note = value; return this; }
    public Builder quantity(int value) { this.quantity = value; return this; }
    public Builder price(double value) { this.price = value; return this; }
    public Builder active(boolean value) { this.active = value; return this; }
    public Shipment build() { return new Shipment(note, quantity, price, active); }
  }
}
