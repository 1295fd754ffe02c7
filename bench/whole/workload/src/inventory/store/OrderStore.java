package inventory.store;

import inventory.model.Warehouse;
import java.util.*;
import java.util.concurrent.ConcurrentHashMap;
import java.util.function.*;
import java.util.stream.*;

/** Keeps Warehouse values by key. */
public class OrderStore<K extends Comparable<K>> implements Iterable<Warehouse> {
  private final Map<K, Warehouse> byKey = new ConcurrentHashMap<>();
  private final Function<Warehouse, K> keyOf;
  private final List<Listener<Warehouse>> listeners = new ArrayList<>();

  public OrderStore(Function<Warehouse, K> keyOf) { this.keyOf = keyOf; }

  public interface Listener<T> {
    void changed(T before, T after);
    default Listener<T> andThen(Listener<T> next) {
      return (b, a) -> { changed(b, a); next.changed(b, a); };
    }
  }

  public Optional<Warehouse> find(K key) { return Optional.ofNullable(byKey.get(key)); }

  public Warehouse put(Warehouse value) {
    Warehouse before = byKey.put(keyOf.apply(value), value);
    for (Listener<Warehouse> l : listeners) l.changed(before, value);
    return before;
  }

  public void listen(Listener<Warehouse> l) { listeners.add(l); }

  public List<Warehouse> select(Predicate<? super Warehouse> p, Comparator<? super Warehouse> order, int limit) {
    return byKey.values().stream().filter(p).sorted(order).limit(limit).collect(Collectors.toList());
  }

  public <R> Map<R, List<Warehouse>> groupBy(Function<? super Warehouse, ? extends R> f) {
    return byKey.values().stream().collect(Collectors.groupingBy(f));
  }

  public SortedMap<K, Warehouse> snapshot() { return new TreeMap<>(byKey); }

  @Override
  public Iterator<Warehouse> iterator() {
    final Iterator<K> keys = snapshot().keySet().iterator();
    return new Iterator<Warehouse>() {
      @Override public boolean hasNext() { return keys.hasNext(); }
      @Override public Warehouse next() { return byKey.get(keys.next()); }
    };
  }

  public final class Cursor {
    private final List<K> keys = new ArrayList<>(snapshot().keySet());
    private int at;
    public boolean more() { return at < keys.size(); }
    public Warehouse take() { return byKey.get(keys.get(at++)); }
    public int remaining() { return keys.size() - at; }
  }

  public Cursor cursor() { return new Cursor(); }

  public IntSummaryStatistics sizes(ToIntFunction<Warehouse> f) {
    return byKey.values().stream().mapToInt(f).summaryStatistics();
  }
}
