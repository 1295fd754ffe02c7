package inventory.store;

import inventory.model.Category;
import java.util.*;
import java.util.concurrent.ConcurrentHashMap;
import java.util.function.*;
import java.util.stream.*;

/** Keeps Category values by key. */
public class InvoiceStore<K extends Comparable<K>> implements Iterable<Category> {
  private final Map<K, Category> byKey = new ConcurrentHashMap<>();
  private final Function<Category, K> keyOf;
  private final List<Listener<Category>> listeners = new ArrayList<>();

  public InvoiceStore(Function<Category, K> keyOf) { this.keyOf = keyOf; }

  public interface Listener<T> {
    void changed(T before, T after);
    default Listener<T> andThen(Listener<T> next) {
      return (b, a) -> { changed(b, a); next.changed(b, a); };
    }
  }

  public Optional<Category> find(K key) { return Optional.ofNullable(byKey.get(key)); }

  public Category put(Category value) {
    Category before = byKey.put(keyOf.apply(value), value);
    for (Listener<Category> l : listeners) l.changed(before, value);
    return before;
  }

  public void listen(Listener<Category> l) { listeners.add(l); }

  public List<Category> select(Predicate<? super Category> p, Comparator<? super Category> order, int limit) {
    return byKey.values().stream().filter(p).sorted(order).limit(limit).collect(Collectors.toList());
  }

  public <R> Map<R, List<Category>> groupBy(Function<? super Category, ? extends R> f) {
    return byKey.values().stream().collect(Collectors.groupingBy(f));
  }

  public SortedMap<K, Category> snapshot() { return new TreeMap<>(byKey); }

  @Override
  public Iterator<Category> iterator() {
    final Iterator<K> keys = snapshot().keySet().iterator();
    return new Iterator<Category>() {
      @Override public boolean hasNext() { return keys.hasNext(); }
      @Override public Category next() { return byKey.get(keys.next()); }
    };
  }

  public final class Cursor {
    private final List<K> keys = new ArrayList<>(snapshot().keySet());
    private int at;
    public boolean more() { return at < keys.size(); }
    public Category take() { return byKey.get(keys.get(at++)); }
    public int remaining() { return keys.size() - at; }
  }

  public Cursor cursor() { return new Cursor(); }

  public IntSummaryStatistics sizes(ToIntFunction<Category> f) {
    return byKey.values().stream().mapToInt(f).summaryStatistics();
  }
}
