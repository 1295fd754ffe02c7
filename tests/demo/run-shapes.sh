#!/usr/bin/env bash
# `zev run` on the shapes real programs have: output read by a pipeline, a server stopped by a
# signal, two runs at once on one cache.
# Usage: run-shapes.sh BUILD_DIR JAVA CASE   (CASE: stdout, signals, concurrent, reports)
set -uo pipefail
# Job control: a background job of a script would otherwise start with SIGINT ignored, and a
# signal ignored at start stays ignored, for the launcher and for its JVM as for any program.
set -m
build="$1"
java="$2"
case_name="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/zev-shapes.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $case_name: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}
zev="$build/bin/zev"
"$(dirname "$java")/javac" --release 17 -d "$work/classes" $(find "$here/programs" -name "*.java") \
  || fail "the programs do not compile"

# Processes whose command line names the work directory: the JVMs and collectors of this test.
# The bracket keeps the pattern from matching grep's own command line.
ours() {
  local base="${work##*/}"
  grep -l -- "${work%/*}/[${base:0:1}]${base:1}" /proc/[0-9]*/cmdline 2>/dev/null | cut -d/ -f3
}

# Waits (bounded, for a wedged run) until FILE contains TEXT.
await() {
  local file="$1" text="$2" i
  for i in $(seq 1200); do grep -q -- "$text" "$file" 2>/dev/null && return 0; sleep 0.1; done
  fail "no '$text' in $file"
}

# Waits (bounded) until no process of ours is left.
no_orphans() {
  local i
  for i in $(seq 300); do [ -z "$(ours)" ] && return 0; sleep 0.1; done
  fail "left running: $(ours | tr '\n' ' ')"
}

case "$case_name" in
stdout)
  # The program's bytes and status, with and without zev, at each verbosity.
  "$java" -cp "$work/classes" Json >"$work/plain.out" 2>"$work/plain.err"
  plain_status=$?
  [ "$plain_status" = 3 ] || fail "the program alone exited with $plain_status"
  for v in 0 1 2; do
    "$zev" run --verbose $v --cache "$work/cache" --out "$work/o" -- "$java" -cp "$work/classes" Json \
      >"$work/v$v.out" 2>"$work/v$v.err"
    status=$?
    [ $status = 3 ] || fail "verbosity $v: status $status"
    cmp "$work/plain.out" "$work/v$v.out" || fail "verbosity $v: stdout is not the program's"
    grep -q '^== zev summary: zev (host 1) ==$' "$work/v$v.err" || fail "verbosity $v: no summary on stderr"
    grep -q '^Loading ZEV agent' "$work/v$v.err" || fail "verbosity $v: the agent's lines are not on stderr"
    sed 's/^ *//' "$work/v$v.err" | grep -xF '5  Json.item(int)' >/dev/null || fail "verbosity $v: the calls"
  done
  # Through a pipe, as `zev run ... | jq` reads it.
  "$zev" run --cache "$work/cache" --out "$work/o" -- "$java" -cp "$work/classes" Json 2>"$work/pipe.err" \
    | cat >"$work/pipe.out"
  cmp "$work/plain.out" "$work/pipe.out" || fail "through a pipe, stdout is not the program's"
  echo "ok: stdout carries the program's bytes only"
  ;;
signals)
  # TERM and INT go on to the JVM: its shutdown hooks run, the trace is complete, the summary
  # follows, the status is the JVM's, and nothing is left running.
  for sig in TERM INT; do
    "$zev" run --cache "$work/cache" --out "$work/o" -- "$java" -cp "$work/classes" Sleeper \
      >"$work/$sig.out" 2>"$work/$sig.err" &
    launcher=$!
    await "$work/$sig.out" '^ready'
    kill -"$sig" $launcher
    wait $launcher
    status=$?
    expected=$((128 + $(kill -l "$sig")))
    [ $status = $expected ] || fail "SIG$sig: status $status, not $expected"
    grep -q '^hook started$' "$work/$sig.out" || fail "SIG$sig: the program's shutdown hook did not run"
    grep -q '^== zev summary: zev (host 1) ==$' "$work/$sig.err" || fail "SIG$sig: no summary"
    sed 's/^ *//' "$work/$sig.err" | grep -xF '1  Sleeper.main(java.lang.String[])' >/dev/null \
      || fail "SIG$sig: main's call is not in the summary"
    grep -q '^trace channel:' "$work/$sig.err" && fail "SIG$sig: the trace was cut short"
    said="zev: SIG$sig passed on to the JVM; the summary follows once it has ended (a second signal stops everything)"
    grep -qxF "$said" "$work/$sig.err" || fail "SIG$sig: the launcher does not say what it does"
    no_orphans
  done
  # Ctrl-C at a terminal: SIGINT to the whole process group, the launcher, its JVM and its
  # collector at once. The collector stops on SIGINT when run by hand, not when the launcher
  # runs it: the trace is whole and the status the JVM's.
  "$zev" run --cache "$work/cache" --out "$work/o" -- "$java" -cp "$work/classes" Sleeper \
    >"$work/group.out" 2>"$work/group.err" &
  launcher=$!
  await "$work/group.out" '^ready'
  kill -INT -- -$launcher
  wait $launcher
  status=$?
  [ $status = 130 ] || fail "Ctrl-C: status $status, not 130"
  grep -q '^hook started$' "$work/group.out" || fail "Ctrl-C: the program's shutdown hook did not run"
  sed 's/^ *//' "$work/group.err" | grep -xF '1  Sleeper.main(java.lang.String[])' >/dev/null \
    || fail "Ctrl-C: main's call is not in the summary"
  grep -q '^trace channel:' "$work/group.err" && fail "Ctrl-C: the trace was cut short"
  grep -q '^zev-collector: ' "$work/group.err" && fail "Ctrl-C: the collector took the signal"
  no_orphans
  # A JVM that does not end on the first signal (a hook that never returns) ends on the second.
  "$zev" run --cache "$work/cache" --out "$work/o" -- "$java" -cp "$work/classes" Sleeper stuck \
    >"$work/stuck.out" 2>"$work/stuck.err" &
  launcher=$!
  await "$work/stuck.out" '^ready'
  kill -TERM $launcher
  await "$work/stuck.out" '^hook started$'
  kill -TERM $launcher
  wait $launcher
  status=$?
  [ $status = 143 ] || fail "second signal: status $status, not 143"
  grep -qx 'zev: second signal: the JVM and the collector are stopped' "$work/stuck.err" \
    || fail "second signal: not said"
  no_orphans
  echo "ok: signals reach the JVM, the summary follows, nothing is left running"
  ;;
concurrent)
  # Two runs at once on one cache: the second does not wait for the first (a server still
  # running), and both trace what they ran.
  "$zev" run --cache "$work/cache" --out "$work/o" --name server -- "$java" -cp "$work/classes" Sleeper \
    >"$work/server.out" 2>"$work/server.err" &
  server=$!
  await "$work/server.out" '^ready'
  "$zev" run --cache "$work/cache" --out "$work/o" --name json -- "$java" -cp "$work/classes" Json \
    >"$work/json.out" 2>"$work/json.err" &
  second=$!
  # Bounded, so that a second run blocked behind the first fails here instead of hanging.
  for _ in $(seq 1200); do kill -0 $second 2>/dev/null || break; sleep 0.1; done
  if kill -0 $second 2>/dev/null; then
    kill -TERM $server $second
    wait
    fail "the second run waits for the first"
  fi
  wait $second
  status=$?
  [ $status = 3 ] || fail "the second run: status $status"
  kill -TERM $server
  wait $server
  [ $? = 143 ] || fail "the first run did not end on SIGTERM"
  sed 's/^ *//' "$work/json.err" | grep -xF '5  Json.item(int)' >/dev/null || fail "the second run's calls"
  sed 's/^ *//' "$work/server.err" | grep -xF '1  Sleeper.main(java.lang.String[])' >/dev/null \
    || fail "the first run's calls"
  # A third run takes both programs' classes from the cache and still names their methods.
  "$zev" run --cache "$work/cache" --out "$work/o" --name again -- "$java" -cp "$work/classes" Json \
    >"$work/again.out" 2>"$work/again.err"
  grep -q "^classes instrumented in this run:   0$" "$work/again.err" || fail "the third run is not from the cache"
  sed 's/^ *//' "$work/again.err" | grep -xF '5  Json.item(int)' >/dev/null || fail "the third run's calls"
  no_orphans
  echo "ok: two runs at once on one cache"
  ;;
reports)
  # What the summary says of a program with overloads and a throw, and the options that shape it.
  athrow="$("$(dirname "$java")/javap" -c -cp "$work/classes" app.Overloads \
    | sed -n '/ long fail(int);/,/^$/p' | sed -n 's/^ *\([0-9]*\): athrow$/\1/p')"
  [ -n "$athrow" ] || fail "javap shows no athrow in fail"
  line="$(grep -n 'throw new IllegalStateException' "$here/programs/app/Overloads.java" | cut -d: -f1)"
  # options | a line the summary must have (leading blanks dropped) | a line it must not have
  while IFS='|' read -r options expected absent; do
    read -ra opts <<<"$options"
    "$zev" run "${opts[@]}" --cache "$work/cache" --out "$work/o" -- "$java" -cp "$work/classes" app.Overloads \
      >"$work/r.out" 2>"$work/r.err"
    status=$?
    [ $status = 0 ] || fail "$options: status $status"
    printf 'sum 123\ncaught kind 2\n' | cmp - "$work/r.out" || fail "$options: the program's output"
    sed 's/^ *//' "$work/r.err" | grep -xF -- "$expected" >/dev/null || fail "$options: no '$expected'"
    [ -z "$absent" ] || ! sed 's/^ *//' "$work/r.err" | grep -xF -- "$absent" >/dev/null || fail "$options: '$absent'"
  done <<CASES
--include app/**|3  Overloads.main > Overloads.parse(java.lang.String) > Overloads.parse(java.lang.String, int)|3  Overloads.main > Overloads.parse
--include app/**|thrown in app.Overloads.fail(int) at bytecode $athrow, line $line|
--include app/** --top 1|(3 more methods)|1  app.Overloads.main(java.lang.String[])
--include app/** --no-exceptions|exceptions in traced methods: 0|java.lang.IllegalStateException: kind 2
--include App/**|warning: working-set step +App/** matched no class that loaded; the closest packages that did: app|
--include app|warning: working-set step +app names a class, and no class of that name loaded; for the package write app/** (with its sub-packages) or app/*|
--include java/util/**|warning: working-set step +java/util/** names JDK classes only, which are never instrumented|
--include app/**|exceptions in traced methods: 1|warning: working-set step +app/** matched no class that loaded
CASES
  echo "ok: overloads, original bytecode indexes, --top, --no-exceptions, --include warnings"
  ;;
*)
  fail "unknown case"
  ;;
esac
