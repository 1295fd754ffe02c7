package inventory.report;

import inventory.model.Category;
import inventory.model.Sku;
import inventory.model.Order;
import inventory.util.Texts;
import java.io.*;
import java.util.*;
import java.util.stream.*;

/** The SupplierReport over a few model types. */
public class SupplierReport {
  private final StringBuilder out = new StringBuilder();
  private int lines;

  private interface Column<T> {
    String title();
    String cell(T row);
  }

  public SupplierReport sectionCategory(Collection<Category> rows) {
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

  public SupplierReport sectionSku(Collection<Sku> rows) {
    List<Column<Sku>> cols = List.of(
        new Column<Sku>() {
          public String title() { return "Sku"; }
          public String cell(Sku r) { return Texts.clip(r.toString(), 40); }
        },
        new Column<Sku>() {
          public String title() { return "hash"; }
          public String cell(Sku r) { return Integer.toHexString(r.hashCode()); }
        });
    line(cols.stream().map(Column::title).collect(Collectors.joining(" | ")));
    for (Sku r : new TreeSet<>(rows)) {
      line(cols.stream().map(c -> c.cell(r)).collect(Collectors.joining(" | ")));
    }
    return this;
  }

  public SupplierReport sectionOrder(Collection<Order> rows) {
    List<Column<Order>> cols = List.of(
        new Column<Order>() {
          public String title() { return "Order"; }
          public String cell(Order r) { return Texts.clip(r.toString(), 40); }
        },
        new Column<Order>() {
          public String title() { return "hash"; }
          public String cell(Order r) { return Integer.toHexString(r.hashCode()); }
        });
    line(cols.stream().map(Column::title).collect(Collectors.joining(" | ")));
    for (Order r : new TreeSet<>(rows)) {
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
