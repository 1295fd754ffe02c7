package inventory.store;

import inventory.model.Item;
import java.util.*;
import java.util.concurrent.ConcurrentHashMap;
import java.util.function.*;
import java.util.stream.*;

/** Keeps Item values by key. */
public class ItemStore<K extends Comparable<K>> implements Iterable<Item> {
  private final Map<K, Item> byKey = new ConcurrentHashMap<>();
  private final Function<Item, K> keyOf;
  private final List<Listener<Item>> listeners = new ArrayList<>();

  public ItemStore(Function<Item, K> keyOf) { this.keyOf = keyOf; }

  public interface Listener<T> {
    void changed(T before, T after);
    default Listener<T> andThen(Listener<T> next) {
      return (b, a) -> { changed(b, a); next.changed(b, a); };
    }
  }

  public Optional<Item> find(K key) { return Optional.ofNullable(byKey.get(key)); }

  public Item put(Item value) {
    Item before = byKey.put(keyOf.apply(value), value);
    for (Listener<Item> l : listeners) l.changed(before, value);
    return before;
  }

  public void listen(Listener<Item> l) { listeners.add(l); }

  public List<Item> select(Predicate<? super Item> p, Comparator<? super Item> order, int limit) {
    return byKey.values().stream().filter(p).sorted(order).limit(limit).collect(Collectors.toList());
  }

  public <R> Map<R, List<Item>> groupBy(Function<? super Item, ? extends R> f) {
    return byKey.values().stream().collect(Collectors.groupingBy(f));
  }

  public SortedMap<K, Item> snapshot() { return new TreeMap<>(byKey); }

  @Override
  public Iterator<Item> iterator() {
    final Iterator<K> keys = snapshot().keySet().iterator();
    return new Iterator<Item>() {
      @Override public boolean hasNext() { return keys.hasNext(); }
      @Override public Item next() { return byKey.get(keys.next()); }
    };
  }

  public final class Cursor {
    private final List<K> keys = new ArrayList<>(snapshot().keySet());
    private int at;
    public boolean more() { return at < keys.size(); }
    public Item take() { return byKey.get(keys.get(at++)); }
    public int remaining() { return keys.size() - at; }
  }

  public Cursor cursor() { return new Cursor(); }

  public IntSummaryStatistics sizes(ToIntFunction<Item> f) {
    return byKey.values().stream().mapToInt(f).summaryStatistics();
  }
}
