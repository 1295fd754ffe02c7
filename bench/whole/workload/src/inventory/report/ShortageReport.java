package inventory.report;

import inventory.model.Customer;
import inventory.model.Address;
import inventory.model.Shipment;
import inventory.util.Texts;
import java.io.*;
import java.util.*;
import java.util.stream.*;

/** The ShortageReport over a few model types. */
public class ShortageReport {
  private final StringBuilder out = new StringBuilder();
  private int lines;

  private interface Column<T> {
    String title();
    String cell(T row);
  }

  public ShortageReport sectionCustomer(Collection<Customer> rows) {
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

  public ShortageReport sectionAddress(Collection<Address> rows) {
    List<Column<Address>> cols = List.of(
        new Column<Address>() {
          public String title() { return "Address"; }
          public String cell(Address r) { return Texts.clip(r.toString(), 40); }
        },
        new Column<Address>() {
          public String title() { return "hash"; }
          public String cell(Address r) { return Integer.toHexString(r.hashCode()); }
        });
    line(cols.stream().map(Column::title).collect(Collectors.joining(" | ")));
    for (Address r : new TreeSet<>(rows)) {
      line(cols.stream().map(c -> c.cell(r)).collect(Collectors.joining(" | ")));
    }
    return this;
  }

  public ShortageReport sectionShipment(Collection<Shipment> rows) {
    List<Column<Shipment>> cols = List.of(
        new Column<Shipment>() {
          public String title() { return "Shipment"; }
          public String cell(Shipment r) { return Texts.clip(r.toString(), 40); }
        },
        new Column<Shipment>() {
          public String title() { return "hash"; }
          public String cell(Shipment r) { return Integer.toHexString(r.hashCode()); }
        });
    line(cols.stream().map(Column::title).collect(Collectors.joining(" | ")));
    for (Shipment r : new TreeSet<>(rows)) {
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
