package inventory.store;

import inventory.model.Sku;
import java.util.*;
import java.util.concurrent.ConcurrentHashMap;
import java.util.function.*;
import java.util.stream.*;

/** Keeps Sku values by key. */
public class LocationStore<K extends Comparable<K>> implements Iterable<Sku> {
  private final Map<K, Sku> byKey = new ConcurrentHashMap<>();
  private final Function<Sku, K> keyOf;
  private final List<Listener<Sku>> listeners = new ArrayList<>();

  public LocationStore(Function<Sku, K> keyOf) { this.keyOf = keyOf; }

  public interface Listener<T> {
    void changed(T before, T after);
    default Listener<T> andThen(Listener<T> next) {
      return (b, a) -> { changed(b, a); next.changed(b, a); };
    }
  }

  public Optional<Sku> find(K key) { return Optional.ofNullable(byKey.get(key)); }

  public Sku put(Sku value) {
    Sku before = byKey.put(keyOf.apply(value), value);
    for (Listener<Sku> l : listeners) l.changed(before, value);
    return before;
  }

  public void listen(Listener<Sku> l) { listeners.add(l); }

  public List<Sku> select(Predicate<? super Sku> p, Comparator<? super Sku> order, int limit) {
    return byKey.values().stream().filter(p).sorted(order).limit(limit).collect(Collectors.toList());
  }

  public <R> Map<R, List<Sku>> groupBy(Function<? super Sku, ? extends R> f) {
    return byKey.values().stream().collect(Collectors.groupingBy(f));
  }

  public SortedMap<K, Sku> snapshot() { return new TreeMap<>(byKey); }

  @Override
  public Iterator<Sku> iterator() {
    final Iterator<K> keys = snapshot().keySet().iterator();
    return new Iterator<Sku>() {
      @Override public boolean hasNext() { return keys.hasNext(); }
      @Override public Sku next() { return byKey.get(keys.next()); }
    };
  }

  public final class Cursor {
    private final List<K> keys = new ArrayList<>(snapshot().keySet());
    private int at;
    public boolean more() { return at < keys.size(); }
    public Sku take() { return byKey.get(keys.get(at++)); }
    public int remaining() { return keys.size() - at; }
  }

  public Cursor cursor() { return new Cursor(); }

  public IntSummaryStatistics sizes(ToIntFunction<Sku> f) {
    return byKey.values().stream().mapToInt(f).summaryStatistics();
  }
}
