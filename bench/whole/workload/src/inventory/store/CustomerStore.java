package inventory.store;

import inventory.model.Shelf;
import java.util.*;
import java.util.concurrent.ConcurrentHashMap;
import java.util.function.*;
import java.util.stream.*;

/** Keeps Shelf values by key. */
public class CustomerStore<K extends Comparable<K>> implements Iterable<Shelf> {
  private final Map<K, Shelf> byKey = new ConcurrentHashMap<>();
  private final Function<Shelf, K> keyOf;
  private final List<Listener<Shelf>> listeners = new ArrayList<>();

  public CustomerStore(Function<Shelf, K> keyOf) { this.keyOf = keyOf; }

  public interface Listener<T> {
    void changed(T before, T after);
    default Listener<T> andThen(Listener<T> next) {
      return (b, a) -> { changed(b, a); next.changed(b, a); };
    }
  }

  public Optional<Shelf> find(K key) { return Optional.ofNullable(byKey.get(key)); }

  public Shelf put(Shelf value) {
    Shelf before = byKey.put(keyOf.apply(value), value);
    for (Listener<Shelf> l : listeners) l.changed(before, value);
    return before;
  }

  public void listen(Listener<Shelf> l) { listeners.add(l); }

  public List<Shelf> select(Predicate<? super Shelf> p, Comparator<? super Shelf> order, int limit) {
    return byKey.values().stream().filter(p).sorted(order).limit(limit).collect(Collectors.toList());
  }

  public <R> Map<R, List<Shelf>> groupBy(Function<? super Shelf, ? extends R> f) {
    return byKey.values().stream().collect(Collectors.groupingBy(f));
  }

  public SortedMap<K, Shelf> snapshot() { return new TreeMap<>(byKey); }

  @Override
  public Iterator<Shelf> iterator() {
    final Iterator<K> keys = snapshot().keySet().iterator();
    return new Iterator<Shelf>() {
      @Override public boolean hasNext() { return keys.hasNext(); }
      @Override public Shelf next() { return byKey.get(keys.next()); }
    };
  }

  public final class Cursor {
    private final List<K> keys = new ArrayList<>(snapshot().keySet());
    private int at;
    public boolean more() { return at < keys.size(); }
    public Shelf take() { return byKey.get(keys.get(at++)); }
    public int remaining() { return keys.size() - at; }
  }

  public Cursor cursor() { return new Cursor(); }

  public IntSummaryStatistics sizes(ToIntFunction<Shelf> f) {
    return byKey.values().stream().mapToInt(f).summaryStatistics();
  }
}
