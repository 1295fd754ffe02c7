package inventory.report;

import inventory.model.Order;
import inventory.model.OrderLine;
import inventory.model.Customer;
import inventory.util.Texts;
import java.io.*;
import java.util.*;
import java.util.stream.*;

/** The TurnoverReport over a few model types. */
public class TurnoverReport {
  private final StringBuilder out = new StringBuilder();
  private int lines;

  private interface Column<T> {
    String title();
    String cell(T row);
  }

  public TurnoverReport sectionOrder(Collection<Order> rows) {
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

  public TurnoverReport sectionOrderLine(Collection<OrderLine> rows) {
    List<Column<OrderLine>> cols = List.of(
        new Column<OrderLine>() {
          public String title() { return "OrderLine"; }
          public String cell(OrderLine r) { return Texts.clip(r.toString(), 40); }
        },
        new Column<OrderLine>() {
          public String title() { return "hash"; }
          public String cell(OrderLine r) { return Integer.toHexString(r.hashCode()); }
        });
    line(cols.stream().map(Column::title).collect(Collectors.joining(" | ")));
    for (OrderLine r : new TreeSet<>(rows)) {
      line(cols.stream().map(c -> c.cell(r)).collect(Collectors.joining(" | ")));
    }
    return this;
  }

  public TurnoverReport sectionCustomer(Collection<Customer> rows) {
    List<Column<Customer>> cols = List.of(
        new Column<Customer>() {
          public String title() { return "Customer"; }
          public String cell(Customer r) { return Texts.clip(r.toString(), 40); }
        },
        new Column<Customer>() {
          public String title() { return "hash"; }
          public String cell(Customer r) { return Integer.toHexString(r.hashCode()); }
        });
    line(cols.stream().map(Column::title).collect(Collectors.joining(" | ")));
    for (Customer r : new TreeSet<>(rows)) {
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
