package inventory.store;

import inventory.model.Location;
import java.util.*;
import java.util.concurrent.ConcurrentHashMap;
import java.util.function.*;
import java.util.stream.*;

/** Keeps Location values by key. */
public class ShipmentStore<K extends Comparable<K>> implements Iterable<Location> {
  private final Map<K, Location> byKey = new ConcurrentHashMap<>();
  private final Function<Location, K> keyOf;
  private final List<Listener<Location>> listeners = new ArrayList<>();

  public ShipmentStore(Function<Location, K> keyOf) { this.keyOf = keyOf; }

  public interface Listener<T> {
    void changed(T before, T after);
    default Listener<T> andThen(Listener<T> next) {
      return (b, a) -> { changed(b, a); next.changed(b, a); };
    }
  }

  public Optional<Location> find(K key) { return Optional.ofNullable(byKey.get(key)); }

  public Location put(Location value) {
    Location before = byKey.put(keyOf.apply(value), value);
    for (Listener<Location> l : listeners) l.changed(before, value);
    return before;
  }

  public void listen(Listener<Location> l) { listeners.add(l); }

  public List<Location> select(Predicate<? super Location> p, Comparator<? super Location> order, int limit) {
    return byKey.values().stream().filter(p).sorted(order).limit(limit).collect(Collectors.toList());
  }

  public <R> Map<R, List<Location>> groupBy(Function<? super Location, ? extends R> f) {
    return byKey.values().stream().collect(Collectors.groupingBy(f));
  }

  public SortedMap<K, Location> snapshot() { return new TreeMap<>(byKey); }

  @Override
  public Iterator<Location> iterator() {
    final Iterator<K> keys = snapshot().keySet().iterator();
    return new Iterator<Location>() {
      @Override public boolean hasNext() { return keys.hasNext(); }
      @Override public Location next() { return byKey.get(keys.next()); }
    };
  }

  public final class Cursor {
    private final List<K> keys = new ArrayList<>(snapshot().keySet());
    private int at;
    public boolean more() { return at < keys.size(); }
    public Location take() { return byKey.get(keys.get(at++)); }
    public int remaining() { return keys.size() - at; }
  }

  public Cursor cursor() { return new Cursor(); }

  public IntSummaryStatistics sizes(ToIntFunction<Location> f) {
    return byKey.values().stream().mapToInt(f).summaryStatistics();
  }
}
