import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Locale;
import java.util.Random;
import java.util.StringJoiner;

/**
 * Writes the javac benchmark's input: a small inventory application of 48 source files (about
 * 200 classes once compiled: records, enums, sealed hierarchies, generics, lambdas, anonymous and
 * inner classes). A fixed seed makes every run compile the same sources.
 *
 *   java WorkloadGen.java OUTDIR
 */
public final class WorkloadGen {
  private static final long SEED = 20261221L;
  private static final String[] MODELS = {"Address", "Batch", "Carrier", "Category", "Customer",
      "Invoice", "Item", "Location", "Order", "OrderLine", "Parcel", "Shelf", "Shipment", "Sku",
      "Supplier", "Warehouse"};
  private static final String[] UTILS = {"Checks", "Codes", "Dates", "Ids", "Ranges", "Stats",
      "Tables", "Texts"};
  private static final String[] REPORTS = {"AgingReport", "CarrierReport", "SalesReport",
      "ShortageReport", "StockReport", "SupplierReport", "TurnoverReport", "ValueReport"};
  private static final String[] PRICING = {"Currency", "Discount", "Margin", "PriceList",
      "PriceRule", "Quote", "Rounding", "TaxTable"};
  private static final String[][] FIELDS = {{"String", "name"}, {"String", "code"},
      {"String", "note"}, {"int", "quantity"}, {"int", "level"}, {"long", "created"},
      {"long", "id"}, {"double", "weight"}, {"double", "price"}, {"boolean", "active"}};

  private final Random random = new Random(SEED);
  private final Path root;

  private WorkloadGen(Path root) { this.root = root; }

  public static void main(String[] args) throws IOException {
    if (args.length != 1) {
      System.err.println("usage: java WorkloadGen.java OUTDIR");
      System.exit(2);
    }
    new WorkloadGen(Path.of(args[0], "inventory")).writeAll();
  }

  private void writeAll() throws IOException {
    for (String m : MODELS) write("model", m, model(m));
    for (int i = 0; i < UTILS.length; i++) write("util", UTILS[i], util(UTILS[i], i == UTILS.length - 1));
    for (String r : REPORTS) write("report", r, report(r));
    List<String> stored = pick(MODELS, 8);
    for (String m : stored) write("store", m + "Store", store(m));
    for (String p : PRICING) write("pricing", p, pricing(p));
  }

  private void write(String pkg, String name, String text) throws IOException {
    Path dir = root.resolve(pkg);
    Files.createDirectories(dir);
    Files.writeString(dir.resolve(name + ".java"), text);
  }

  private List<String> pick(String[] from, int n) {
    List<String> all = new ArrayList<>(List.of(from));
    Collections.shuffle(all, random);
    return all.subList(0, n);
  }

  private static String cap(String s) { return Character.toUpperCase(s.charAt(0)) + s.substring(1); }

  private static boolean numeric(String type) { return !type.equals("String") && !type.equals("boolean"); }

  private String model(String name) {
    List<String[]> all = new ArrayList<>(List.of(FIELDS));
    List<String[]> fields;
    do {
      Collections.shuffle(all, random);
      fields = new ArrayList<>(all.subList(0, 4 + random.nextInt(3)));
    } while (fields.stream().noneMatch(f -> numeric(f[0])));
    String[] key = fields.stream().filter(f -> numeric(f[0])).findFirst().get();
    String[] text = fields.stream().filter(f -> f[0].equals("String")).findFirst().orElse(null);

    StringBuilder decl = new StringBuilder(), assign = new StringBuilder(),
        getters = new StringBuilder(), eq = new StringBuilder(), builder = new StringBuilder();
    StringJoiner ctor = new StringJoiner(", "), names = new StringJoiner(", "),
        format = new StringJoiner(", ");
    for (String[] f : fields) {
      String type = f[0], field = f[1];
      decl.append("  private final ").append(type).append(' ').append(field).append(";\n");
      ctor.add(type + " " + field);
      names.add(field);
      format.add(field + "=%s");
      assign.append(type.equals("String")
          ? "    this." + field + " = Objects.requireNonNull(" + field + ", \"" + field + "\");\n"
          : "    this." + field + " = " + field + ";\n");
      getters.append("  public ").append(type).append(type.equals("boolean") ? " is" : " get")
          .append(cap(field)).append("() { return ").append(field).append("; }\n");
      eq.append("\n        && ").append(switch (type) {
        case "String" -> field + ".equals(that." + field + ")";
        case "double" -> "Double.compare(" + field + ", that." + field + ") == 0";
        default -> field + " == that." + field;
      });
      builder.append("    private ").append(type).append(' ').append(field).append(";\n");
    }
    for (String[] f : fields) {
      builder.append("    public Builder ").append(f[1]).append('(').append(f[0])
          .append(" value) { this.").append(f[1]).append(" = value; return this; }\n");
    }
    String boxed = key[0].equals("int") ? "Integer" : cap(key[0]);
    String compare = boxed + ".compare(" + key[1] + ", other." + key[1] + ")";
    String tie = text == null ? "c" : "c != 0 ? c : " + text[1] + ".compareTo(other." + text[1] + ")";
    return """
        package inventory.model;

        import java.util.ArrayList;
        import java.util.Comparator;
        import java.util.List;
        import java.util.Objects;
        import java.util.function.Predicate;
        import java.util.stream.Collectors;

        /** A %1$s of the inventory. */
        public final class %2$s implements Comparable<%2$s> {
        %3$s  private final List<Tag> tags = new ArrayList<>();

          public %2$s(%4$s) {
        %5$s  }

        %6$s
          public %2$s tag(String label, int weight) {
            tags.add(new Tag(label, weight));
            return this;
          }

          public List<String> labels(Predicate<Tag> filter) {
            return tags.stream().filter(filter).sorted(Comparator.comparingInt(Tag::weight).reversed())
                .map(Tag::label).collect(Collectors.toList());
          }

          @Override
          public int compareTo(%2$s other) {
            int c = %7$s;
            return %8$s;
          }

          @Override
          public boolean equals(Object o) {
            if (this == o) return true;
            if (!(o instanceof %2$s)) return false;
            %2$s that = (%2$s) o;
            return %9$s;
          }

          @Override
          public int hashCode() {
            return Objects.hash(%10$s);
          }

          @Override
          public String toString() {
            return String.format("%2$s[%11$s]", %10$s);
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
        %12$s    public %2$s build() { return new %2$s(%10$s); }
          }
        }
        """.formatted(name.toLowerCase(Locale.ROOT), name, decl, ctor, assign, getters, compare, tie,
            eq.substring("\n        && ".length()), names, format, builder);
  }

  private String util(String name, boolean withClip) {
    StringBuilder helpers = new StringBuilder();
    if (withClip) {
      helpers.append("""

            public static String clip(String s, int max) {
              return s.length() <= max ? s : s.substring(0, Math.max(0, max - 1)) + "~";
            }
          """);
    }
    for (int i = 0; i < 6; i++) {
      helpers.append("""

            public static <T extends Comparable<? super T>> List<T> top%1$d(Collection<? extends T> in, int n) {
              PriorityQueue<T> q = new PriorityQueue<>();
              for (T t : in) {
                q.add(t);
                if (q.size() > n + %1$d) q.poll();
              }
              List<T> r = new ArrayList<>(q);
              r.sort(Comparator.reverseOrder());
              return r;
            }

            public static String pad%1$d(Object o, int w) {
              String s = String.valueOf(o);
              StringBuilder b = new StringBuilder(s);
              while (b.length() < w + %1$d) b.insert(0, ' ');
              return b.toString();
            }
          """.formatted(i));
    }
    return """
        package inventory.util;

        import java.util.*;
        import java.util.function.*;
        import java.util.stream.*;

        /** Small helpers: %1$s. */
        public final class %2$s {
          private %2$s() {}
        %3$s
          public static <A, B> Map<B, List<A>> invert(Map<A, B> m) {
            return m.entrySet().stream().collect(Collectors.groupingBy(Map.Entry::getValue, TreeMap::new,
                Collectors.mapping(Map.Entry::getKey, Collectors.toList())));
          }

          public static int checksum(CharSequence s) {
            int h = 7;
            for (int i = 0; i < s.length(); i++) {
              switch (s.charAt(i)) {
                case 'a', 'e', 'i', 'o', 'u' -> h = h * 31 + 1;
                case ' ' -> h = h * 17;
                default -> h = h * 31 + s.charAt(i);
              }
            }
            return h;
          }
        }
        """.formatted(name.toLowerCase(Locale.ROOT), name, helpers);
  }

  private String report(String name) {
    List<String> types = pick(MODELS, 3);
    StringBuilder imports = new StringBuilder(), sections = new StringBuilder();
    for (String t : types) {
      imports.append("import inventory.model.").append(t).append(";\n");
      sections.append("""

            public %1$s section%2$s(Collection<%2$s> rows) {
              List<Column<%2$s>> cols = List.of(
                  new Column<%2$s>() {
                    public String title() { return "%2$s"; }
                    public String cell(%2$s r) { return Texts.clip(r.toString(), 40); }
                  },
                  new Column<%2$s>() {
                    public String title() { return "hash"; }
                    public String cell(%2$s r) { return Integer.toHexString(r.hashCode()); }
                  });
              line(cols.stream().map(Column::title).collect(Collectors.joining(" | ")));
              for (%2$s r : new TreeSet<>(rows)) {
                line(cols.stream().map(c -> c.cell(r)).collect(Collectors.joining(" | ")));
              }
              return this;
            }
          """.formatted(name, t));
    }
    return """
        package inventory.report;

        %2$simport inventory.util.Texts;
        import java.io.*;
        import java.util.*;
        import java.util.stream.*;

        /** The %1$s over a few model types. */
        public class %1$s {
          private final StringBuilder out = new StringBuilder();
          private int lines;

          private interface Column<T> {
            String title();
            String cell(T row);
          }
        %3$s
          private void line(String s) {
            out.append(String.format("%%4d  %%s%%n", ++lines, s));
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
        """.formatted(name, imports, sections);
  }

  private static String store(String type) {
    return """
        package inventory.store;

        import inventory.model.%1$s;
        import java.util.*;
        import java.util.concurrent.ConcurrentHashMap;
        import java.util.function.*;
        import java.util.stream.*;

        /** Keeps %1$s values by key. */
        public class %1$sStore<K extends Comparable<K>> implements Iterable<%1$s> {
          private final Map<K, %1$s> byKey = new ConcurrentHashMap<>();
          private final Function<%1$s, K> keyOf;
          private final List<Listener<%1$s>> listeners = new ArrayList<>();

          public %1$sStore(Function<%1$s, K> keyOf) { this.keyOf = keyOf; }

          public interface Listener<T> {
            void changed(T before, T after);
            default Listener<T> andThen(Listener<T> next) {
              return (b, a) -> { changed(b, a); next.changed(b, a); };
            }
          }

          public Optional<%1$s> find(K key) { return Optional.ofNullable(byKey.get(key)); }

          public %1$s put(%1$s value) {
            %1$s before = byKey.put(keyOf.apply(value), value);
            for (Listener<%1$s> l : listeners) l.changed(before, value);
            return before;
          }

          public void listen(Listener<%1$s> l) { listeners.add(l); }

          public List<%1$s> select(Predicate<? super %1$s> p, Comparator<? super %1$s> order, int limit) {
            return byKey.values().stream().filter(p).sorted(order).limit(limit).collect(Collectors.toList());
          }

          public <R> Map<R, List<%1$s>> groupBy(Function<? super %1$s, ? extends R> f) {
            return byKey.values().stream().collect(Collectors.groupingBy(f));
          }

          public SortedMap<K, %1$s> snapshot() { return new TreeMap<>(byKey); }

          @Override
          public Iterator<%1$s> iterator() {
            final Iterator<K> keys = snapshot().keySet().iterator();
            return new Iterator<%1$s>() {
              @Override public boolean hasNext() { return keys.hasNext(); }
              @Override public %1$s next() { return byKey.get(keys.next()); }
            };
          }

          public final class Cursor {
            private final List<K> keys = new ArrayList<>(snapshot().keySet());
            private int at;
            public boolean more() { return at < keys.size(); }
            public %1$s take() { return byKey.get(keys.get(at++)); }
            public int remaining() { return keys.size() - at; }
          }

          public Cursor cursor() { return new Cursor(); }

          public IntSummaryStatistics sizes(ToIntFunction<%1$s> f) {
            return byKey.values().stream().mapToInt(f).summaryStatistics();
          }
        }
        """.formatted(type);
  }

  private static String pricing(String name) {
    return """
        package inventory.pricing;

        import java.math.BigDecimal;
        import java.math.RoundingMode;
        import java.util.*;
        import java.util.function.*;

        /** Part of pricing: %2$s. */
        public abstract sealed class %1$s permits %1$s.Fixed, %1$s.Percent, %1$s.Tiered {
          public abstract BigDecimal apply(BigDecimal amount, int quantity);

          public static %1$s fixed(String amount) { return new Fixed(new BigDecimal(amount)); }
          public static %1$s percent(double p) { return new Percent(p); }
          public static %1$s tiered(int... limits) { return new Tiered(limits); }

          public static final class Fixed extends %1$s {
            private final BigDecimal amount;
            Fixed(BigDecimal amount) { this.amount = amount; }
            @Override public BigDecimal apply(BigDecimal a, int q) { return a.add(amount.multiply(BigDecimal.valueOf(q))); }
          }

          public static final class Percent extends %1$s {
            private final double p;
            Percent(double p) { this.p = p; }
            @Override public BigDecimal apply(BigDecimal a, int q) {
              return a.multiply(BigDecimal.valueOf(1 + p / 100)).setScale(2, RoundingMode.HALF_EVEN);
            }
          }

          public static final class Tiered extends %1$s {
            private final int[] limits;
            Tiered(int[] limits) { this.limits = limits.clone(); Arrays.sort(this.limits); }
            @Override public BigDecimal apply(BigDecimal a, int q) {
              int tier = 0;
              while (tier < limits.length && q > limits[tier]) tier++;
              return a.subtract(a.multiply(BigDecimal.valueOf(tier)).divide(BigDecimal.valueOf(100), 2, RoundingMode.HALF_UP));
            }
          }

          public %1$s then(%1$s next) {
            %1$s self = this;
            BinaryOperator<BigDecimal> step = (x, y) -> x.add(y);
            return self instanceof Fixed f ? f : next;
          }

          public String describe() {
            if (this instanceof Fixed f) return "fixed " + f.amount;
            if (this instanceof Percent p) return "percent " + p.p;
            if (this instanceof Tiered t) return "tiered " + Arrays.toString(t.limits);
            return "?";
          }
        }
        """.formatted(name, name.toLowerCase(Locale.ROOT));
  }
}
