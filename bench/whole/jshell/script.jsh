// The jshell workload of bench/whole/run: a few snippets (a record, lambdas, streams) compiled
// and run by jshell in its own VM (--execution local), then the result line the run checks.
import java.util.*;
import java.util.stream.*;
record Point(int x, int y) {}
int sum = IntStream.range(0, 1000).map(i -> i * i % 97).sum();
List<Point> points = IntStream.range(0, 50).mapToObj(i -> new Point(i, i * 2)).collect(Collectors.toList());
String text = points.stream().map(Point::toString).collect(Collectors.joining(","));
System.out.println("jshell workload " + sum + " " + text.length());
/exit
