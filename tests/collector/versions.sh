#!/usr/bin/env bash
# Classes compiled for each release traced by the real agent, twice (the second run from the
# agent's cache): the program's output is its own, the summary's calls per method match the
# counts the program keeps of itself, and the summary says the same on both runs.
# With --record values or state, the classes carry that level's probes; a runtime without them
# is given forwarding ones (ValueProbes.java), so the counts still come out.
# Usage: versions.sh [--record LEVEL] BUILD_DIR JAVA COLLECTOR_JAVA FIXTURE_DIR RELEASE...
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../fixtures/children.sh"
record=calls
if [ "$1" = --record ]; then
  record="$2"
  shift 2
fi
build="$(cd "$1" && pwd)"
java="$2"
collector_java="$3"
fixtures="$4"
shift 4
work="$(mktemp -d "${TMPDIR:-/tmp}/zev-versions.XXXXXX")"
collector_pid=""
cleanup() {
  [ -z "$collector_pid" ] || stop_child "$collector_pid"
  rm -rf "$work"
}
trap cleanup EXIT
# The runtime, and a launcher home that has it.
runtime="$build/zev-runtime.jar"
home="$build"
if [ "$record" != calls ]; then
  runtime="$work/zev-runtime.jar"
  "$collector_java" -cp "$build/zev-collector.jar" "$(dirname "${BASH_SOURCE[0]}")/ValueProbes.java" \
    "$build/zev-runtime.jar" "$runtime"
  home="$work/home"
  mkdir -p "$home/bin"
  cp "$build/bin/zev" "$home/bin/zev"
  ln -s "$build/lib" "$home/lib"
  ln -s "$build/zev-collector.jar" "$home/zev-collector.jar"
  cp "$runtime" "$home/zev-runtime.jar"
fi
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err "$work"/*.summary; do [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}

program_lines() { grep -E '^(java[0-9]+:|calls [0-9]+ )' "$1"; }

# One traced run of release $1, round $2, with the collector of that release's database.
traced() {
  local n=$1 round=$2 port
  rm -f "$work/port"
  "$collector_java" -jar "$build/zev-collector.jar" --port 0 --port-file "$work/port" --db "$work/db-$n" \
    --out "$work/traces" --working-set '[+v/**]' --top 100000 --trace-wait 0 --record "$record" \
    >"$work/$n-$round.summary" 2>"$work/$n-$round.collector.err" &
  collector_pid=$!
  for _ in $(seq 600); do [ -s "$work/port" ] && break; sleep 0.1; done
  [ -s "$work/port" ] || fail "the collector did not listen"
  port="$(cat "$work/port")"
  mkdir -p "$work/cache-$n"
  local status=0
  "$java" "-agentpath:$build/lib/libzevagent.so=0,127.0.0.1,$port,$work/cache-$n,versions-$n" \
    "-Xbootclasspath/a:$runtime" -cp "$fixtures/versions-$n.jar" v.Main \
    >"$work/$n-$round.out" 2>"$work/$n-$round.err" || status=$?
  exec 3<>"/dev/tcp/127.0.0.1/$port"; printf 'ZEVQ' >&3; exec 3>&-
  wait "$collector_pid" || fail "release $n, $round run: the collector exited with $?"
  collector_pid=""
  [ ! -s "$work/$n-$round.collector.err" ] || fail "release $n, $round run: the collector reported errors"
  [ "$status" = "$plain_status" ] || fail "release $n, $round run: exit status $status, untraced $plain_status"
  # The agent announces itself on stdout; every line of the program's own starts so.
  program_lines "$work/$n-$round.out" | cmp -s - <(program_lines "$work/$n-plain.out") \
    || fail "release $n, $round run: the program's output differs from its untraced run"
  cmp -s "$work/$n-$round.err" "$work/$n-plain.err" \
    || fail "release $n, $round run: the program's stderr differs from its untraced run"
}

# Every count the program printed, as the summary's calls per method has it.
check_counts() {
  local n=$1 round=$2 missing
  missing="$(awk '
    FNR == NR { if ($1 == "calls") { label = $0; sub(/^calls [0-9]+ /, "", label); want[label] = $2; all += $2 } next }
    /^calls per method:/ { on = 1; next }
    /^hottest call paths/ { on = 0 }
    on { count = $1; label = $0; sub(/^ *[0-9]+  /, "", label); got[label] = count }
    END {
      # Each count is one call of the counter itself.
      want["v.C.hit(java.lang.String)"] = all
      for (l in want) {
        shown = (l in got) ? got[l] : "nothing"
        if (shown != want[l]) printf "%s: the program counted %s, the summary %s\n", l, want[l], shown
      }
    }' "$work/$n-plain.out" "$work/$n-$round.summary")"
  [ -z "$missing" ] || fail "release $n, $round run: counts differ:
$missing"
  grep -q '^calls [0-9]' "$work/$n-plain.out" || fail "release $n: the program printed no counts"
}

for n in "$@"; do
  plain_status=0
  "$java" -cp "$fixtures/versions-$n.jar" v.Main >"$work/$n-plain.out" 2>"$work/$n-plain.err" || plain_status=$?
  [ "$plain_status" = 0 ] || fail "release $n: the program itself failed"
  [ "$(program_lines "$work/$n-plain.out" | wc -l)" = "$(wc -l <"$work/$n-plain.out")" ] \
    || fail "release $n: the program printed lines this test does not compare"
  traced "$n" cold
  grep -q '^classes instrumented in this run:   [1-9]' "$work/$n-cold.summary" \
    || fail "release $n: nothing instrumented on the first run"
  check_counts "$n" cold
  traced "$n" warm
  grep -q '^classes instrumented in this run:   0$' "$work/$n-warm.summary" \
    || fail "release $n: the second run did not come from the agent's cache"
  check_counts "$n" warm
  # What the collector left alone, and why, is said on both runs alike.
  cold="$(grep '^classes left unchanged:' "$work/$n-cold.summary")"
  warm="$(grep '^classes left unchanged:' "$work/$n-warm.summary")"
  [ "$cold" = "$warm" ] || fail "release $n: the first run says '$cold', the second '$warm'"
  echo "release $n: $(grep -c '^calls ' "$work/$n-plain.out") counted methods match; $cold"
done
# The newest release once more through the launcher, as a user runs it: its summary shows the
# busiest methods only, each with the program's own count, on stderr (stdout is the program's).
n="${!#}"
ZEV_COLLECTOR_JAVA="$collector_java" "$home/bin/zev" run --cache "$work/launched" --out "$work/launched-out" \
  --include 'v/**' --record "$record" -- "$java" -cp "$fixtures/versions-$n.jar" v.Main >"$work/$n-launched.out" 2>"$work/$n-launched.err" \
  || fail "release $n through the launcher: exit status $?"
program_lines "$work/$n-launched.out" | cmp -s - "$work/$n-plain.out" \
  || fail "release $n through the launcher: the program's output differs from its untraced run"
shown="$(awk '
  FNR == NR { if ($1 == "calls") { label = $0; sub(/^calls [0-9]+ /, "", label); want[label] = $2 } next }
  /^calls per method:/ { on = 1; next }
  /^hottest call paths/ { on = 0 }
  on && /^ *[0-9]+  / { label = $0; sub(/^ *[0-9]+  /, "", label)
    if (label in want) { n++; if ($1 != want[label]) printf "%s: the program counted %s, the summary %s\n", label, want[label], $1 } }
  END { if (n < 5) print "only " n + 0 " counted methods shown" }' "$work/$n-plain.out" "$work/$n-launched.err")"
[ -z "$shown" ] || fail "release $n through the launcher: $shown"
echo "ok: releases $* traced by $java at $record, collector on $collector_java"
