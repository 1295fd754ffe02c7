package inventory.report;

import inventory.model.Item;
import inventory.model.Batch;
import inventory.model.Supplier;
import inventory.util.Texts;
import java.io.*;
import java.util.*;
import java.util.stream.*;

/** The StockReport over a few model types. */
public class StockReport {
  private final StringBuilder out = new StringBuilder();
  private int lines;

  private interface Column<T> {
    String title();
    String cell(T row);
  }

  public StockReport sectionItem(Collection<Item> rows) {
    List<Column<Item>> cols = List.of(
        new Column<Item>() {
          public String title() { return "Item"; }
          public String cell(Item r) { return Texts.clip(r.toString(), 40); }
        },
        new Column<Item>() {
          public String title() { return "hash"; }
          public String cell(Item r) { return Integer.toHexString(r.hashCode()); }
        });
    line(cols.stream().map(Column::title).collect(Collectors.joining(" | ")));
    for (Item r : new TreeSet<>(rows)) {
      line(cols.stream().map(c -> c.cell(r)).collect(Collectors.joining(" | ")));
    }
    return this;
  }

  public StockReport sectionBatch(Collection<Batch> rows) {
    List<Column<Batch>> cols = List.of(
        new Column<Batch>() {
          public String title() { return "Batch"; }
          public String cell(Batch r) { return Texts.clip(r.toString(), 40); }
        },
        new Column<Batch>() {
          public String title() { return "hash"; }
          public String cell(Batch r) { return Integer.toHexString(r.hashCode()); }
        });
    line(cols.stream().map(Column::title).collect(Collectors.joining(" | ")));
    for (Batch r : new TreeSet<>(rows)) {
      line(cols.stream().map(c -> c.cell(r)).collect(Collectors.joining(" | ")));
    }
    return this;
  }

  public StockReport sectionSupplier(Collection<Supplier> rows) {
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
