#!/usr/bin/env bash
# The demo's sample under `zev run`, twice with one cache: the summaries show what the sample is
# known to do, and the second run is served from the agent's cache with the same counts.
# Usage: zev-run.sh BUILD_DIR JAVA DEMO_SOURCES
set -euo pipefail
build="$1"
java="$2"
sources="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/zev-demo-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/run*.txt; do echo "--- $f" >&2; cat "$f" >&2; done; exit 1; }

zev() { "$build/bin/zev" run --cache "$work/cache" --out "$work/out" --name demo -- "$java" -jar "$build/demo/zev-demo.jar"; }
zev >"$work/run1.txt" 2>&1 || fail "first run exited with $?"
zev >"$work/run2.txt" 2>&1 || fail "second run exited with $?"

for run in run1 run2; do
  f="$work/$run.txt"
  grep -q '^fib(15) = 610$' "$f" || fail "$run: the sample's own output"
  grep -q '^== zev summary: demo (host 1) ==$' "$f" || fail "$run: no summary"
  # Calls the sample makes: fib(15) is 2*fib(16)-1 calls; two workers of 1000 adds each.
  for expected in '1973  demo.Fib.fib(int)' '2000  demo.Tally.add(int)' '2  demo.Worker.run()' \
      '10  demo.Doubler.apply(int)' '3  demo.Parser.digit(char)' '2  demo.Parser.parse(java.lang.String)' \
      '1  demo.Main.main(java.lang.String[])' '2000  Worker.run > Tally.add' '1973  Main.main > Fib.fib'; do
    sed 's/^ *//' "$f" | grep -xF "$expected" >/dev/null || fail "$run: no '$expected'"
  done
  grep -q '^threads traced: 3,' "$f" || fail "$run: main and the two workers"
  line="$(grep -n '// the throw' "$sources/Parser.java" | cut -d: -f1)"
  grep -q '^exceptions in traced methods: 1$' "$f" || fail "$run: one exception in traced code"
  grep -A2 'java.lang.IllegalArgumentException: not a digit: f$' "$f" \
    | grep -Eq "^ +thrown in demo.Parser.digit\(char\) at bytecode [0-9]+, line $line\$" \
    || fail "$run: the exception with its method and location (line $line)"
  grep -q 'thread main, path Main.main > Parser.parse > Parser.digit$' "$f" || fail "$run: the exception's path"
  html="$(sed -n 's/^html:  //p' "$f")"
  trace="$(sed -n 's/^trace: //p' "$f")"
  [ -s "$trace" ] || fail "$run: no trace file"
  [ -s "$html" ] || fail "$run: no HTML page"
  for m in 'demo.Fib.fib(int)' 'demo.Tally.add(int)' 'demo.Parser.digit(char)'; do
    grep -qF "$m" "$html" || fail "$run: the page does not name $m"
  done
done
grep -q "^classes instrumented in this run:   6$" "$work/run1.txt" || fail "run1: six classes instrumented"
grep -q "from the agent's cache: 0, in 0 classes" "$work/run1.txt" || fail "run1: nothing from the cache"
grep -q "^classes instrumented in this run:   0$" "$work/run2.txt" || fail "run2: nothing instrumented again"
grep -q "(this run's classes: 0; from the agent's cache: 14, in 6 classes)" "$work/run2.txt" \
  || fail "run2: every traced method from the cache"
counts() { sed -n '/^calls per method:$/,/^hottest/p' "$1"; }
[ "$(counts "$work/run1.txt")" = "$(counts "$work/run2.txt")" ] || fail "the two runs' counts differ"
[ "$(ls "$work/out"/*.html | wc -l)" = 2 ] || fail "one page per run"
echo "ok: demo traced twice, the second time from the cache"
