package inventory.report;

import inventory.model.Shelf;
import inventory.model.Location;
import inventory.model.Category;
import inventory.util.Texts;
import java.io.*;
import java.util.*;
import java.util.stream.*;

/** The AgingReport over a few model types. */
public class AgingReport {
  private final StringBuilder out = new StringBuilder();
  private int lines;

  private interface Column<T> {
    String title();
    String cell(T row);
  }

  public AgingReport sectionShelf(Collection<Shelf> rows) {
    List<Column<Shelf>> cols = List.of(
        new Column<Shelf>() {
          public String title() { return "Shelf"; }
          public String cell(Shelf r) { return Texts.clip(r.toString(), 40); }
        },
        new Column<Shelf>() {
          public String title() { return "hash"; }
          public String cell(Shelf r) { return Integer.toHexString(r.hashCode()); }
        });
    line(cols.stream().map(Column::title).collect(Collectors.joining(" | ")));
    for (Shelf r : new TreeSet<>(rows)) {
      line(cols.stream().map(c -> c.cell(r)).collect(Collectors.joining(" | ")));
    }
    return this;
  }

  public AgingReport sectionLocation(Collection<Location> rows) {
    List<Column<Location>> cols = List.of(
        new Column<Location>() {
          public String title() { return "Location"; }
          public String cell(Location r) { return Texts.clip(r.toString(), 40); }
        },
        new Column<Location>() {
          public String title() { return "hash"; }
          public String cell(Location r) { return Integer.toHexString(r.hashCode()); }
        });
    line(cols.stream().map(Column::title).collect(Collectors.joining(" | ")));
    for (Location r : new TreeSet<>(rows)) {
      line(cols.stream().map(c -> c.cell(r)).collect(Collectors.joining(" | ")));
    }
    return this;
  }

  public AgingReport sectionCategory(Collection<Category> rows) {
    List<Column<Category>> cols = List.of(
        new Column<Category>() {
          public String title() { return "Category"; }
          public String cell(Category r) { return Texts.clip(r.toString(), 40); }
        },
        new Column<Category>() {
          public String title() { return "hash"; }
          public String cell(Category r) { return Integer.toHexString(r.hashCode()); }
        });
    line(cols.stream().map(Column::title).collect(Collectors.joining(" | ")));
    for (Category r : new TreeSet<>(rows)) {
      line(cols.stream().map(c -> c.cell(r)).collect(Collectors.joining(" | ")));
    }
    return this;
  }

  private void line(String s) {
    out.append(String.format("%4d  %s%n", ++lines, s));
  }

  public void writeTo(Writer w) throws IOException {
    try (BufferedWriter b = new BufferedWriter(w)) {
      b.write(out.toString());
    }
  }

  public Map<Boolean, Long> split(int width) {
    return out.toString().lines().collect(Collectors.partitioningBy(l -> l.length() > width, Collectors.counting()));
  }
}
