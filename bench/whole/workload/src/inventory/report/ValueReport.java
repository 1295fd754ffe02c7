package inventory.report;

import inventory.model.Shipment;
import inventory.model.Parcel;
import inventory.model.Carrier;
import inventory.util.Texts;
import java.io.*;
import java.util.*;
import java.util.stream.*;

/** The ValueReport over a few model types. */
public class ValueReport {
  private final StringBuilder out = new StringBuilder();
  private int lines;

  private interface Column<T> {
    String title();
    String cell(T row);
  }

  public ValueReport sectionShipment(Collection<Shipment> rows) {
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

  public ValueReport sectionParcel(Collection<Parcel> rows) {
    List<Column<Parcel>> cols = List.of(
        new Column<Parcel>() {
          public String title() { return "Parcel"; }
          public String cell(Parcel r) { return Texts.clip(r.toString(), 40); }
        },
        new Column<Parcel>() {
          public String title() { return "hash"; }
          public String cell(Parcel r) { return Integer.toHexString(r.hashCode()); }
        });
    line(cols.stream().map(Column::title).collect(Collectors.joining(" | ")));
    for (Parcel r : new TreeSet<>(rows)) {
      line(cols.stream().map(c -> c.cell(r)).collect(Collectors.joining(" | ")));
    }
    return this;
  }

  public ValueReport sectionCarrier(Collection<Carrier> rows) {
    List<Column<Carrier>> cols = List.of(
        new Column<Carrier>() {
          public String title() { return "Carrier"; }
          public String cell(Carrier r) { return Texts.clip(r.toString(), 40); }
        },
        new Column<Carrier>() {
          public String title() { return "hash"; }
          public String cell(Carrier r) { return Integer.toHexString(r.hashCode()); }
        });
    line(cols.stream().map(Column::title).collect(Collectors.joining(" | ")));
    for (Carrier r : new TreeSet<>(rows)) {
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
