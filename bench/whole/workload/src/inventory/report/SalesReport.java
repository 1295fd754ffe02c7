package inventory.report;

import inventory.model.Supplier;
import inventory.model.Warehouse;
import inventory.model.Shelf;
import inventory.util.Texts;
import java.io.*;
import java.util.*;
import java.util.stream.*;

/** The SalesReport over a few model types. */
public class SalesReport {
  private final StringBuilder out = new StringBuilder();
  private int lines;

  private interface Column<T> {
    String title();
    String cell(T row);
  }

  public SalesReport sectionSupplier(Collection<Supplier> rows) {
    List<Column<Supplier>> cols = List.of(
        new Column<Supplier>() {
          public String title() { return "Supplier"; }
          public String cell(Supplier r) { return Texts.clip(r.toString(), 40); }
        },
        new Column<Supplier>() {
          public String title() { return "hash"; }
          public String cell(Supplier r) { return Integer.toHexString(r.hashCode()); }
        });
    line(cols.stream().map(Column::title).collect(Collectors.joining(" | ")));
    for (Supplier r : new TreeSet<>(rows)) {
      line(cols.stream().map(c -> c.cell(r)).collect(Collectors.joining(" | ")));
    }
    return this;
  }

  public SalesReport sectionWarehouse(Collection<Warehouse> rows) {
    List<Column<Warehouse>> cols = List.of(
        new Column<Warehouse>() {
          public String title() { return "Warehouse"; }
          public String cell(Warehouse r) { return Texts.clip(r.toString(), 40); }
        },
        new Column<Warehouse>() {
          public String title() { return "hash"; }
          public String cell(Warehouse r) { return Integer.toHexString(r.hashCode()); }
        });
    line(cols.stream().map(Column::title).collect(Collectors.joining(" | ")));
    for (Warehouse r : new TreeSet<>(rows)) {
      line(cols.stream().map(c -> c.cell(r)).collect(Collectors.joining(" | ")));
    }
    return this;
  }

  public SalesReport sectionShelf(Collection<Shelf> rows) {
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
