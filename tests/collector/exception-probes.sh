#!/usr/bin/env bash
# Exceptions recorded by the probes of traced code (zev run's default): each kind of exception of
# shapes.Thrown (traced; shapes.ThrownElsewhere is not) is reported once, with its method,
# bytecode index and line, and the agent holds no exception capability. Then --vm-exceptions on the same cache: the VM's events, with that
# capability, still name the same places (the two kinds of bytes do not share method ids).
# Usage: exception-probes.sh BUILD_DIR JAVA SHAPES_JAR SHAPES_SOURCE_DIR
# (grep reads to the end of its input here: with pipefail, an early exit of grep -q would fail a
# pipeline whose writer it cut off.)
set -euo pipefail
build="$(cd "$1" && pwd)"
java="$2"
jar="$(cd "$(dirname "$3")" && pwd)/$(basename "$3")"
source="$4/shapes/Thrown.java"
zev="$build/bin/zev"
work="$(mktemp -d "${TMPDIR:-/tmp}/zev-exprobes.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

line_of() { grep -n "// line: $1\$" "$source" | cut -d: -f1; }
athrow_of() {
  "$(dirname "$java")/javap" -c -cp "$jar" shapes.Thrown | sed -n "/ $1(/,/^\$/p" \
    | sed -n 's/^ *\([0-9]*\): athrow$/\1/p' | head -1
}
# The first handler's first instruction: the target of the method's first exception table row.
handler_of() {
  "$(dirname "$java")/javap" -c -cp "$jar" shapes.Thrown | sed -n "/ $1(/,/^\$/p" \
    | sed -n '/Exception table:/{n;n;p;}' | awk '{print $3}'
}
# One line per exception in trace order: class|traced method|where_text|bci|line.
rows() {
  "$zev" sql "$1" "SELECT concat_ws('|', x.class, coalesce(m.name, ''), coalesce(x.where_text, ''),
      coalesce(CAST(x.bci AS VARCHAR), ''), coalesce(CAST(x.line AS VARCHAR), '')) AS r
      FROM exceptions x LEFT JOIN methods m ON m.method = x.method ORDER BY x.thread, x.seq" \
    | tail -n +2 | sed 's/ *$//'
}
run() {
  local out="$1"
  shift
  (cd "$work" && "$zev" run --verbose 3 --cache "$work/cache" --out "$work/$out" --include 'shapes/Thrown' "$@" \
    -- "$java" -cp "$jar" shapes.Thrown >"$work/$out.out" 2>"$work/$out.err") \
    || fail "zev run $*: status $? ($(tail -3 "$work/$out.err"))"
  [ "$(cat "$work/$out.out")" = "caught 4 sum 6" ] || fail "zev run $*: the program's output"
}
capabilities() { grep '^JVMTI capabilities:' "$work/$1.err" || fail "$1: no capabilities line"; }

thrower="java.lang.IllegalStateException|thrower||$(athrow_of thrower)|$(line_of thrower)"
own="java.lang.IllegalArgumentException|catchesOwn||$(athrow_of catchesOwn)|$(line_of catchesOwn)"
deep="java.lang.UnsupportedOperationException|inner||$(athrow_of inner)|$(line_of inner)"

run probes
! capabilities probes | grep can_generate_exception_events >/dev/null || fail "probes: the agent asked for exception events"
grep -q "^Property: agent-cache-path=$work/cache/classes-exceptions\$" "$work/probes.err" \
  || fail "probes: the class cache of bytes with exception probes"
# In the order main makes them: the throw (caught by main), the one caught where it is thrown,
# the one through middle and outer (reported once, by its throw), parseInt's from the JDK (where
# its stack trace says it was made: parseInt, an untraced method), ThrownElsewhere's Failure
# caught by catchesForeign (a class of the program: the place is the traced handler), the VM's
# null dereference (in length, the line from its stack trace, no bytecode index), and the
# Failure through passesForeign (the traced method alone: it met the probes' catch-all). Then
# the exception thrown through Method.invoke: once where it was thrown, and the JDK's
# InvocationTargetException that wrapped it, which the traced caller caught; the wrapped one
# thrown again by that caller is no new report.
rows "$work/probes" >"$work/probes.rows"
{
  echo "$thrower"
  echo "$own"
  echo "$deep"
  echo 'java.lang.NumberFormatException||java.lang.Integer.parseInt||LINE'
  echo "shapes.ThrownElsewhere\$Failure|catchesForeign||$(handler_of catchesForeign)|$(line_of catchesForeign)"
  echo "java.lang.NullPointerException|length|||$(line_of length)"
  echo 'shapes.ThrownElsewhere$Failure|passesForeign|||'
  echo "java.util.NoSuchElementException|reflected||$(athrow_of reflected)|$(line_of reflected)"
  echo 'java.lang.reflect.InvocationTargetException||jdk.internal.reflect.ACCESSOR'
} >"$work/expected.rows"
# (The accessor's name differs by JDK, and the table cuts it.)
sed -e 's/^\(java.lang.NumberFormatException||java.lang.Integer.parseInt||\)[1-9][0-9]*$/\1LINE/' \
  -e 's/^\(java.lang.reflect.InvocationTargetException||jdk.internal.reflect.\)[A-Z].*$/\1ACCESSOR/' \
  "$work/probes.rows" | diff "$work/expected.rows" - >&2 || fail "probes: the exceptions recorded"
sed 's/^ *//' "$work/probes.err" | grep -x 'exceptions in traced methods: 7' >/dev/null || fail "probes: summary, traced"
sed 's/^ *//' "$work/probes.err" | grep -x 'exceptions elsewhere: 2' >/dev/null || fail "probes: summary, elsewhere"
# The VM's null dereference has a line and no bytecode index: the summary names only the line.
sed 's/^ *//' "$work/probes.err" | grep -x "thrown in shapes.Thrown.length(.*), line $(line_of length)" >/dev/null \
  || fail "probes: summary, the null dereference at its line: $(grep -n 'NullPointer' -A1 "$work/probes.err")"
"$zev" calls "$work/probes" Thrown.thrower | grep 'threw java.lang.IllegalStateException: thrown 1' >/dev/null \
  || fail "probes: zev calls shows what thrower threw"

# The VM's events at two levels on the same cache: each level's bytes keep their own index maps.
vm_run() {
  local out="$1" classes="$2"
  shift 2
  run "$out" --vm-exceptions "$@"
  capabilities "$out" | grep can_generate_exception_events >/dev/null || fail "$out: no exception events asked for"
  grep -q "^Property: agent-cache-path=$work/cache/$classes\$" "$work/$out.err" || fail "$out: the class cache"
  rows "$work/$out" >"$work/$out.rows"
  for expected in "$thrower" "$own" "$deep"; do
    [ "$(grep -cxF "$expected" "$work/$out.rows")" = 1 ] || fail "$out: '$expected' once: $(cat "$work/$out.rows")"
  done
  [ "$(grep -c '^java.lang.IllegalStateException|' "$work/$out.rows")" = 1 ] \
    || fail "$out: the probes' rethrow is not reported: $(cat "$work/$out.rows")"
}
vm_run vm classes
vm_run vm-values classes-values --record values

run none --no-exceptions
! capabilities none | grep can_generate_exception_events >/dev/null || fail "none: exception events asked for"
[ -z "$(rows "$work/none")" ] || fail "none: exceptions recorded"
echo "ok: exceptions recorded by the probes, the VM and neither"
