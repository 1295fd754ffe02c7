package inventory.store;

import inventory.model.Batch;
import java.util.*;
import java.util.concurrent.ConcurrentHashMap;
import java.util.function.*;
import java.util.stream.*;

/** Keeps Batch values by key. */
public class BatchStore<K extends Comparable<K>> implements Iterable<Batch> {
  private final Map<K, Batch> byKey = new ConcurrentHashMap<>();
  private final Function<Batch, K> keyOf;
  private final List<Listener<Batch>> listeners = new ArrayList<>();

  public BatchStore(Function<Batch, K> keyOf) { this.keyOf = keyOf; }

  public interface Listener<T> {
    void changed(T before, T after);
    default Listener<T> andThen(Listener<T> next) {
      return (b, a) -> { changed(b, a); next.changed(b, a); };
    }
  }

  public Optional<Batch> find(K key) { return Optional.ofNullable(byKey.get(key)); }

  public Batch put(Batch value) {
    Batch before = byKey.put(keyOf.apply(value), value);
    for (Listener<Batch> l : listeners) l.changed(before, value);
    return before;
  }

  public void listen(Listener<Batch> l) { listeners.add(l); }

  public List<Batch> select(Predicate<? super Batch> p, Comparator<? super Batch> order, int limit) {
    return byKey.values().stream().filter(p).sorted(order).limit(limit).collect(Collectors.toList());
  }

  public <R> Map<R, List<Batch>> groupBy(Function<? super Batch, ? extends R> f) {
    return byKey.values().stream().collect(Collectors.groupingBy(f));
  }

  public SortedMap<K, Batch> snapshot() { return new TreeMap<>(byKey); }

  @Override
  public Iterator<Batch> iterator() {
    final Iterator<K> keys = snapshot().keySet().iterator();
    return new Iterator<Batch>() {
      @Override public boolean hasNext() { return keys.hasNext(); }
      @Override public Batch next() { return byKey.get(keys.next()); }
    };
  }

  public final class Cursor {
    private final List<K> keys = new ArrayList<>(snapshot().keySet());
    private int at;
    public boolean more() { return at < keys.size(); }
    public Batch take() { return byKey.get(keys.get(at++)); }
    public int remaining() { return keys.size() - at; }
  }

  public Cursor cursor() { return new Cursor(); }

  public IntSummaryStatistics sizes(ToIntFunction<Batch> f) {
    return byKey.values().stream().mapToInt(f).summaryStatistics();
  }
}
