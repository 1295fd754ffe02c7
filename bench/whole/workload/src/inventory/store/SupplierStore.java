package inventory.store;

import inventory.model.Supplier;
import java.util.*;
import java.util.concurrent.ConcurrentHashMap;
import java.util.function.*;
import java.util.stream.*;

/** Keeps Supplier values by key. */
public class SupplierStore<K extends Comparable<K>> implements Iterable<Supplier> {
  private final Map<K, Supplier> byKey = new ConcurrentHashMap<>();
  private final Function<Supplier, K> keyOf;
  private final List<Listener<Supplier>> listeners = new ArrayList<>();

  public SupplierStore(Function<Supplier, K> keyOf) { this.keyOf = keyOf; }

  public interface Listener<T> {
    void changed(T before, T after);
    default Listener<T> andThen(Listener<T> next) {
      return (b, a) -> { changed(b, a); next.changed(b, a); };
    }
  }

  public Optional<Supplier> find(K key) { return Optional.ofNullable(byKey.get(key)); }

  public Supplier put(Supplier value) {
    Supplier before = byKey.put(keyOf.apply(value), value);
    for (Listener<Supplier> l : listeners) l.changed(before, value);
    return before;
  }

  public void listen(Listener<Supplier> l) { listeners.add(l); }

  public List<Supplier> select(Predicate<? super Supplier> p, Comparator<? super Supplier> order, int limit) {
    return byKey.values().stream().filter(p).sorted(order).limit(limit).collect(Collectors.toList());
  }

  public <R> Map<R, List<Supplier>> groupBy(Function<? super Supplier, ? extends R> f) {
    return byKey.values().stream().collect(Collectors.groupingBy(f));
  }

  public SortedMap<K, Supplier> snapshot() { return new TreeMap<>(byKey); }

  @Override
  public Iterator<Supplier> iterator() {
    final Iterator<K> keys = snapshot().keySet().iterator();
    return new Iterator<Supplier>() {
      @Override public boolean hasNext() { return keys.hasNext(); }
      @Override public Supplier next() { return byKey.get(keys.next()); }
    };
  }

  public final class Cursor {
    private final List<K> keys = new ArrayList<>(snapshot().keySet());
    private int at;
    public boolean more() { return at < keys.size(); }
    public Supplier take() { return byKey.get(keys.get(at++)); }
    public int remaining() { return keys.size() - at; }
  }

  public Cursor cursor() { return new Cursor(); }

  public IntSummaryStatistics sizes(ToIntFunction<Supplier> f) {
    return byKey.values().stream().mapToInt(f).summaryStatistics();
  }
}
