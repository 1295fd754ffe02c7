package inventory.util;

import java.util.*;
import java.util.function.*;
import java.util.stream.*;

/** Small helpers: ranges. */
public final class Ranges {
  private Ranges() {}

  public static <T extends Comparable<? super T>> List<T> top0(Collection<? extends T> in, int n) {
    PriorityQueue<T> q = new PriorityQueue<>();
    for (T t : in) {
      q.add(t);
      if (q.size() > n + 0) q.poll();
    }
    List<T> r = new ArrayList<>(q);
    r.sort(Comparator.reverseOrder());
    return r;
  }

  public static String pad0(Object o, int w) {
    String s = String.valueOf(o);
    StringBuilder b = new StringBuilder(s);
    while (b.length() < w + 0) b.insert(0, ' ');
    return b.toString();
  }

  public static <T extends Comparable<? super T>> List<T> top1(Collection<? extends T> in, int n) {
    PriorityQueue<T> q = new PriorityQueue<>();
    for (T t : in) {
      q.add(t);
      if (q.size() > n + 1) q.poll();
    }
    List<T> r = new ArrayList<>(q);
    r.sort(Comparator.reverseOrder());
    return r;
  }

  public static String pad1(Object o, int w) {
    String s = String.valueOf(o);
    StringBuilder b = new StringBuilder(s);
    while (b.length() < w + 1) b.insert(0, ' ');
    return b.toString();
  }

  public static <T extends Comparable<? super T>> List<T> top2(Collection<? extends T> in, int n) {
    PriorityQueue<T> q = new PriorityQueue<>();
    for (T t : in) {
      q.add(t);
      if (q.size() > n + 2) q.poll();
    }
    List<T> r = new ArrayList<>(q);
    r.sort(Comparator.reverseOrder());
    return r;
  }

  public static String pad2(Object o, int w) {
    String s = String.valueOf(o);
    StringBuilder b = new StringBuilder(s);
    while (b.length() < w + 2) b.insert(0, ' ');
    return b.toString();
  }

  public static <T extends Comparable<? super T>> List<T> top3(Collection<? extends T> in, int n) {
    PriorityQueue<T> q = new PriorityQueue<>();
    for (T t : in) {
      q.add(t);
      if (q.size() > n + 3) q.poll();
    }
    List<T> r = new ArrayList<>(q);
    r.sort(Comparator.reverseOrder());
    return r;
  }

  public static String pad3(Object o, int w) {
    String s = String.valueOf(o);
    StringBuilder b = new StringBuilder(s);
    while (b.length() < w + 3) b.insert(0, ' ');
    return b.toString();
  }

  public static <T extends Comparable<? super T>> List<T> top4(Collection<? extends T> in, int n) {
    PriorityQueue<T> q = new PriorityQueue<>();
    for (T t : in) {
      q.add(t);
      if (q.size() > n + 4) q.poll();
    }
    List<T> r = new ArrayList<>(q);
    r.sort(Comparator.reverseOrder());
    return r;
  }

  public static String pad4(Object o, int w) {
    String s = String.valueOf(o);
    StringBuilder b = new StringBuilder(s);
    while (b.length() < w + 4) b.insert(0, ' ');
    return b.toString();
  }

  public static <T extends Comparable<? super T>> List<T> top5(Collection<? extends T> in, int n) {
    PriorityQueue<T> q = new PriorityQueue<>();
    for (T t : in) {
      q.add(t);
      if (q.size() > n + 5) q.poll();
    }
    List<T> r = new ArrayList<>(q);
    r.sort(Comparator.reverseOrder());
    return r;
  }

  public static String pad5(Object o, int w) {
    String s = String.valueOf(o);
    StringBuilder b = new StringBuilder(s);
    while (b.length() < w + 5) b.insert(0, ' ');
    return b.toString();
  }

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
