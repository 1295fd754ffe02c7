#!/usr/bin/env bash
# The collector's class-data archive (collector/make-archive): the build's is used by the
# collector that `zev run` starts, and one the JVM cannot use (none, garbage, made for a jar
# since rebuilt, made by another JDK) changes nothing the user sees: the program's output, the
# status and the summary are as always, and no line of the JVM's about the archive reaches the
# collector's standard output or the launcher's standard error.
# Usage: collector-archive.sh BUILD_DIR MAKE_ARCHIVE JAVA [OTHER_JAVA]
set -uo pipefail
build="$(cd "$1" && pwd)"
make_archive="$2"
java="$3"
other="${4:-}"
work="$(mktemp -d "${TMPDIR:-/tmp}/zev-archive-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The collector's java: logs which classes came from an archive, and keeps its standard output.
cat >"$work/collector-java" <<'EOF'
#!/usr/bin/env bash
"$ARCHIVE_TEST_JAVA" "-Xlog:class+load=info:file=$ARCHIVE_TEST_LOG" "$@" | tee -a "$ARCHIVE_TEST_STDOUT"
exit "${PIPESTATUS[0]}"
EOF
chmod +x "$work/collector-java"

# A launcher home of its own, with a copy of the collector's jar that can be made stale.
home="$work/home"
mkdir -p "$home/bin" "$home/lib" "$home/demo"
cp "$build/bin/zev" "$home/bin/zev"
cp "$build/zev-collector.jar" "$home/zev-collector.jar"
ln -s "$build/zev-runtime.jar" "$home/zev-runtime.jar"
ln -s "$build/demo/zev-demo.jar" "$home/demo/zev-demo.jar"
for f in "$build"/lib/*; do
  [ "$(basename "$f")" = zev-collector.jsa ] || ln -s "$f" "$home/lib/"
done

# run NAME HOME COLLECTOR_JAVA: one traced run of the demo; prints how many of the collector's
# classes came from an archive.
run() {
  local name="$1" at="$2" cjava="$3" out="$work/$1"
  mkdir -p "$out"
  ARCHIVE_TEST_JAVA="$cjava" ARCHIVE_TEST_LOG="$out/classes" ARCHIVE_TEST_STDOUT="$out/collector.out" \
    ZEV_COLLECTOR_JAVA="$work/collector-java" "$at/bin/zev" run --cache "$out/cache" --out "$out/traces" \
    --include 'demo/**' -- "$java" -jar "$build/demo/zev-demo.jar" >"$out/stdout" 2>"$out/stderr"
  local status=$?
  [ $status -eq 0 ] || fail "$name: status $status"
  grep -qx 'fib(15) = 610' "$out/stdout" || fail "$name: the program's output"
  grep -q '^== zev summary: zev (host 1) ==$' "$out/stderr" || fail "$name: no summary"
  grep -q '^classes instrumented in this run:   6$' "$out/stderr" || fail "$name: the demo's classes instrumented"
  for f in stderr collector.out; do
    if grep -Eiq '^\[[0-9.]+s\]|shared archive|cds' "$out/$f"; then
      fail "$name: the JVM's lines about the archive in the $f:"
      grep -Ei '^\[[0-9.]+s\]|shared archive|cds' "$out/$f" >&2
    fi
  done
  grep -c '^\[.*\] zev\.collector\..* source: shared objects file' "$out/classes"
}

# expect NAME HOME COLLECTOR_JAVA used|unused
expect() {
  local n
  n="$(run "$1" "$2" "$3")"
  if [ "$4" = used ] && [ "$n" -eq 0 ]; then fail "$1: no class of the collector came from the archive"; fi
  if [ "$4" = unused ] && [ "$n" -ne 0 ]; then fail "$1: $n classes of the collector came from an archive"; fi
}

[ -f "$build/lib/zev-collector.jsa" ] || fail "the build made no lib/zev-collector.jsa"
expect build "$build" "$java" used
expect none "$home" "$java" unused
head -c 65536 /dev/urandom >"$home/lib/zev-collector.jsa"
expect garbage "$home" "$java" unused
"$make_archive" "$home" "$java"
expect made "$home" "$java" used
if [ -n "$other" ]; then
  expect other-jdk "$home" "$other" unused
fi
# A rebuilt jar: same path, another modification time.
touch -d '+1 minute' "$home/zev-collector.jar"
expect stale "$home" "$java" unused

[ $failures -eq 0 ] || exit 1
echo "ok: the build's archive is used; none, garbage, stale and another JDK's are ignored quietly"
