#!/usr/bin/env bash
# Real program shapes under the real agent and collector (see shapes/shapes/Shapes.java): many
# short threads in a small heap, virtual threads, the common pool, threads racing into their first
# throws, a collector that stops reading, Runtime.halt, System.exit with a program hook that
# works after a pause, a port given as a service name, and a
# stack overflow and a full heap inside traced code.
# Usage: runtime-shapes.sh BUILD_DIR JAVA SHAPES_JAR CASE
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../fixtures/children.sh"
build="$1"
java="$2"
jar="$3"
case="$4"
work="$(mktemp -d "${TMPDIR:-/tmp}/zev-shapes.XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do stop_child "$p"; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL ($case): $*" >&2
  for f in "$work"/*.txt; do [ -s "$f" ] && { echo "--- $f" >&2; tail -40 "$f" >&2; }; done
  exit 1
}
collector_java="${ZEV_COLLECTOR_JAVA:-java}"

# The summary's count for a method, or fail.
expect_line() {
  sed 's/^ *//' "$1" | grep -qxF "$2" || fail "no line '$2'"
}
# A complete trace: the end frame came and the collector had nothing to complain about.
expect_complete() {
  ! grep -q '^trace channel: ' "$1" || fail "the trace ended early"
  ! grep -q '^trace: none' "$1" || fail "no trace channel"
  ! grep -q 'zev-collector: ' "$1" || fail "the collector reported an error"
}

run_options=()
zev_run() {
  set +e
  "$build/bin/zev" run ${run_options[@]+"${run_options[@]}"} --cache "$work/cache" --out "$work/out" --include 'shapes/**' -- \
    "$java" "$@" >"$work/run.txt" 2>"$work/err.txt"
  status=$?
  set -e
  cat "$work/err.txt" >>"$work/run.txt"
}

# A collector of our own, for the cases that reach it by another way than the launcher.
start_collector() {
  "$collector_java" -jar "$build/zev-collector.jar" --host 127.0.0.1 --port "${1:-0}" \
    --port-file "$work/port" --db "$work/db" --out "$work/traces" --working-set '[+shapes/**]' \
    >"$work/collector.txt" 2>"$work/collector-err.txt" &
  collector_pid=$!
  pids+=("$collector_pid")
  for _ in $(seq 300); do
    [ -s "$work/port" ] && return 0
    kill -0 "$collector_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
finish_collector() {
  exec 3<>"/dev/tcp/127.0.0.1/$(cat "$work/port")"; printf 'ZEVQ' >&3; exec 3>&-
  for _ in $(seq 1200); do kill -0 "$collector_pid" 2>/dev/null || break; sleep 0.1; done
  wait "$collector_pid" || fail "the collector exited with $?"
  cat "$work/collector-err.txt" >>"$work/collector.txt"
}
# agent_vm PORT SHAPE ARGS...: a VM pointed at PORT, run with vm_prefix and vm_options; with
# vm_exec set it replaces the (background) shell, so that its pid is the VM's.
vm_prefix=()
vm_options=()
agent_vm() {
  local port="$1"; shift
  mkdir -p "$work/vm-cache"
  ${vm_exec:+exec} "${vm_prefix[@]}" "$java" "-agentpath:$build/lib/libzevagent.so=0,127.0.0.1,$port,$work/vm-cache,shapes" \
    "-Xbootclasspath/a:$build/zev-runtime.jar" "${vm_options[@]}" -cp "$jar" shapes.Shapes "$@"
}
summary_number() {
  sed -n "s/^$2: \([0-9]*\).*/\1/p" "$1" | head -1
}

case "$case" in
  short-threads)
    # Buffers that outlived their threads took this heap long before the 20,000th.
    zev_run -Xmx64m -cp "$jar" shapes.Shapes short-threads 20000
    [ $status -eq 0 ] || fail "exit status $status"
    grep -qx 'short threads 20000 sum 60000' "$work/run.txt" || fail "the program ran to its end"
    expect_line "$work/run.txt" '60000  shapes.Unit.work(int)'
    grep -q '^threads traced: 20001,' "$work/run.txt" || fail "main and 20,000 short threads"
    grep -qx 'threads by name: short-\* 20000, main 1' "$work/run.txt" || fail "the threads folded by name"
    ! grep -q '^events lost' "$work/run.txt" || fail "nothing lost"
    expect_complete "$work/run.txt"
    ;;
  virtual-threads)
    zev_run -Xmx256m -cp "$jar" shapes.Shapes virtual-threads 100000
    [ $status -eq 0 ] || fail "exit status $status"
    grep -qx 'virtual threads 100000 sum 4999950000' "$work/run.txt" || fail "the program ran to its end"
    expect_line "$work/run.txt" '100000  shapes.Unit.work(int)'
    grep -q '^threads traced: 100001,' "$work/run.txt" || fail "main and 100,000 virtual threads"
    grep -qx 'threads by name: virtual-\* 100000, main 1' "$work/run.txt" \
      || fail "unnamed virtual threads named virtual-<id> and folded"
    ! grep -q '^events lost' "$work/run.txt" || fail "nothing lost"
    expect_complete "$work/run.txt"

    # A collector that never reads: the sender waits, and the threads that ended meanwhile must
    # not stay in the heap with their stacks and tasks (they took all of this heap).
    start_collector || fail "the collector did not start"
    "$collector_java" -cp "$jar" shapes.StallingPeer "$(cat "$work/port")" "$work/peer-port" \
      >"$work/peer.txt" 2>&1 &
    pids+=($!)
    for _ in $(seq 300); do [ -s "$work/peer-port" ] && break; sleep 0.1; done
    [ -s "$work/peer-port" ] || fail "the peer did not listen"
    set +e
    vm_prefix=(timeout 120)
    vm_options=(-Xmx32m)
    agent_vm "$(cat "$work/peer-port")" virtual-threads 300000 >"$work/vm.txt" 2>&1
    status=$?
    vm_prefix=()
    vm_options=()
    set -e
    [ $status -eq 0 ] || fail "exit status $status"
    grep -qx 'virtual threads 300000 sum 44999850000' "$work/vm.txt" || fail "the program ran to its end"
    ;;
  common-pool)
    zev_run -cp "$jar" shapes.Shapes common-pool
    [ $status -eq 0 ] || fail "exit status $status"
    parallelism="$(sed -n 's/^common pool parallelism \([0-9]*\) sum 38000$/\1/p' "$work/run.txt")"
    [ -n "$parallelism" ] || fail "the program ran to its end"
    expect_line "$work/run.txt" '4000  shapes.Unit.work(int)'
    threads="$(summary_number "$work/run.txt" 'threads traced')"
    # The pool's workers and main (which may run tasks while it waits), each once.
    [ "$threads" -ge 2 ] && [ "$threads" -le $((parallelism + 1)) ] \
      || fail "$threads threads traced for a pool of $parallelism and main"
    expect_complete "$work/run.txt"
    ;;
  racing-throws)
    # The race is in the first throws of each thread: three runs give it three chances.
    for round in 1 2 3; do
      zev_run -cp "$jar" shapes.Shapes racing-throws
      [ $status -eq 0 ] || fail "exit status $status"
      grep -qx 'caught 10000' "$work/run.txt" || fail "the program ran to its end"
      grep -qx 'exceptions in traced methods: 10000' "$work/run.txt" \
        || fail "round $round: every throw recorded once: $(grep '^exceptions in traced' "$work/run.txt")"
      expect_line "$work/run.txt" '10000  shapes.Unit.fail(int)'
      expect_complete "$work/run.txt"
    done
    ;;
  stalled-collector)
    start_collector || fail "the collector did not start"
    # First a peer that takes the trace again once the program has done its work: the work must
    # not wait for it, what did not fit is counted, and counted plus received is everything.
    "$collector_java" -cp "$jar" shapes.StallingPeer "$(cat "$work/port")" "$work/peer-port" \
      "$work/resume" >"$work/peer.txt" 2>&1 &
    pids+=($!)
    for _ in $(seq 300); do [ -s "$work/peer-port" ] && break; sleep 0.1; done
    [ -s "$work/peer-port" ] || fail "the peer did not listen"
    calls=3000000
    vm_options=(-Xmx256m)
    vm_exec=1 agent_vm "$(cat "$work/peer-port")" busy $calls "$work/release" >"$work/vm.txt" 2>&1 &
    vm=$!
    pids+=("$vm")
    for _ in $(seq 1200); do grep -q '^busy done' "$work/vm.txt" && break; sleep 0.1; done
    grep -q '^busy done' "$work/vm.txt" || fail "the program blocked on a collector that stopped reading"
    touch "$work/resume" "$work/release"
    wait "$vm" || fail "the VM exited with $?"
    finish_collector
    events="$(summary_number "$work/collector.txt" 'threads traced: [0-9]*, events')"
    lost="$(sed -n 's/^events lost: \([0-9]*\)  (the collector fell behind (the runtime.s buffers were full): \1)$/\1/p' \
      "$work/collector.txt")"
    [ -n "$lost" ] && [ "$lost" -gt 0 ] || fail "the summary says how many events were lost and why"
    # Unit.work's entries and exits, and those of main, busy and Unit's initializer.
    [ $((events + lost)) -eq $((2 * calls + 6)) ] || fail "received $events + lost $lost != $((2 * calls + 6))"
    grep -q '^trace: ' "$work/collector.txt" || fail "the trace was written"
    ! grep -q '^trace channel: ' "$work/collector.txt" || fail "the trace ended with its end frame"

    # Then one that never reads again: the program still ends, by itself and soon. (A collector
    # of its own: this one's trace channel never ends.)
    mv "$work/collector.txt" "$work/collector-1.txt"
    rm -f "$work/port"
    start_collector || fail "the second collector did not start"
    "$collector_java" -cp "$jar" shapes.StallingPeer "$(cat "$work/port")" "$work/peer2-port" \
      >"$work/peer2.txt" 2>&1 &
    pids+=($!)
    for _ in $(seq 300); do [ -s "$work/peer2-port" ] && break; sleep 0.1; done
    set +e
    vm_prefix=(timeout 60)
    agent_vm "$(cat "$work/peer2-port")" busy $calls >"$work/vm2.txt" 2>&1
    status=$?
    vm_prefix=()
    set -e
    [ $status -ne 124 ] || fail "the program never ended with a collector that never reads"
    [ $status -eq 0 ] || fail "exit status $status"
    grep -q '^busy done' "$work/vm2.txt" || fail "the program ran to its end"
    grep -q '^\[ZEV\] runtime: the collector took nothing for 10000 ms; the rest of the trace is lost$' \
      "$work/vm2.txt" || fail "the runtime says the exit flush gave up"
    ;;
  halt)
    zev_run -cp "$jar" shapes.Shapes halt
    [ $status -eq 5 ] || fail "exit status 5 from Runtime.halt(5), got $status"
    grep -qx 'halting' "$work/run.txt" || fail "the program ran"
    ! grep -q 'hook ran' "$work/run.txt" || fail "no exit hook runs after a halt"
    expect_line "$work/run.txt" '1500  shapes.Unit.work(int)'
    grep -q '^threads traced: 2,' "$work/run.txt" || fail "main and the worker"
    grep -qx 'run ended by Runtime.halt: the exit hooks did not run; the trace has what the runtime sent' \
      "$work/run.txt" || fail "the summary says the run ended by halt"
    expect_complete "$work/run.txt"
    ;;
  exit-hooks)
    zev_run -cp "$jar" shapes.Shapes exit-hooks
    [ $status -eq 4 ] || fail "exit status 4 from System.exit(4), got $status"
    grep -qx 'hook ran' "$work/run.txt" || fail "the program's hook ran"
    expect_line "$work/run.txt" '300  shapes.Unit.work(int)'
    ! grep -q '^events lost' "$work/run.txt" || fail "no event lost"
    ! grep -q '^run ended by Runtime.halt' "$work/run.txt" || fail "the exit hooks ran: no halt"
    expect_complete "$work/run.txt"
    ;;
  late-start)
    # Capture starts in an exit hook, with the first class of the program: the trace still ends
    # at VM death, as after any exit, with the hook's call in it.
    zev_run -cp "$jar" jdk.shapes.LateStart
    [ $status -eq 0 ] || fail "exit status $status"
    grep -qx 'late 42' "$work/run.txt" || fail "the program's hook ran"
    ! grep -q 'capture not started' "$work/run.txt" || fail "capture did not start"
    expect_line "$work/run.txt" '1  shapes.Late.twice(int)'
    ! grep -q '^run ended by Runtime.halt' "$work/run.txt" || fail "the exit hooks ran: no halt"
    expect_complete "$work/run.txt"
    ;;
  service-port)
    # The agent takes a service name for the port: so must the runtime. Any tcp service above
    # 1024 that is free here will do.
    started=""
    while read -r service number; do
      rm -f "$work/port"
      if start_collector "$number"; then started="$service"; break; fi
      stop_child "$collector_pid"
    done < <(awk '$2 ~ /^[0-9]+\/tcp$/ { split($2, p, "/"); if (p[1] > 1024) print $1, p[1] }' \
      /etc/services | head -40)
    [ -n "$started" ] || fail "no free service port in /etc/services"
    agent_vm "$started" busy 1000 >"$work/vm.txt" 2>&1 || fail "the VM exited with $?"
    finish_collector
    grep -qx 'busy done 499500' "$work/vm.txt" || fail "the program ran"
    expect_line "$work/collector.txt" '1000  shapes.Unit.work(int)'
    expect_complete "$work/collector.txt"
    ;;
  hostile)
    zev_run -Xmx64m -Xss1m -cp "$jar" shapes.Shapes hostile
    [ $status -eq 0 ] || fail "exit status $status"
    printf 'overflow caught\nout of memory caught\nstill running 1\n' >"$work/expected.txt"
    grep -E '^(overflow|out of memory|still running)' "$work/run.txt" | diff "$work/expected.txt" - \
      >/dev/null || fail "the program's own output, as without the runtime"
    expect_line "$work/run.txt" '1  shapes.Unit.work(int)'
    expect_complete "$work/run.txt"
    ;;
  overflows)
    zev_run -cp "$jar" shapes.Shapes overflows
    [ $status -eq 0 ] || fail "exit status $status"
    grep -qx 'overflows caught 6' "$work/run.txt" || fail "the program ran to its end"
    expect_complete "$work/run.txt"
    # Each Unit.work is a call of Shapes.overflows, whatever exits the overflows cut short.
    sql() { "$build/bin/zev" sql "$work/out" "$1" | tail -1; }
    calls="$(sql "SELECT count(*) FROM events e JOIN methods m USING (method)
      WHERE m.name = 'work' AND e.kind = 1")"
    [ "$calls" = 6 ] || fail "6 calls of Unit.work, got $calls"
    caller="$(sql "SELECT count(*) FROM events e JOIN methods m USING (method)
      WHERE m.name = 'work' AND e.kind = 1 AND e.depth = 3
        AND e.frame = (SELECT o.seq FROM events o JOIN methods om USING (method)
                       WHERE om.name = 'overflows' AND o.kind = 1 AND o.thread = e.thread)")"
    [ "$caller" = 6 ] || fail "$((6 - caller)) of the 6 calls of Unit.work put in another caller"
    paths="$(sql "SELECT count(*) FROM call_paths w JOIN methods m USING (method)
      JOIN call_paths o ON o.host = w.host AND o.path = w.parent JOIN methods om ON om.method = o.method
      WHERE m.name = 'work' AND om.name = 'overflows' AND w.calls = 6")"
    [ "$paths" = 1 ] || fail "the call tree has Unit.work under Shapes.overflows, 6 times"
    ;;
  own-overflows)
    # At the edge of the stack every probe call between the overflow and the program's own
    # handlers may fail: the catch-all's exit probe, the caught probe at the entry of the
    # program's handler and the thrown probe at its rethrow. The program must still get its own
    # object back in every round (unguarded, about 1 round in 30 lost it).
    zev_run -cp "$jar" shapes.Shapes own-overflows 200
    [ $status -eq 0 ] || fail "exit status $status"
    grep -qx 'own overflows 200 of 200' "$work/run.txt" || fail "the program got another object than its own: $(grep 'own overflows' "$work/run.txt")"
    expect_complete "$work/run.txt"
    ;;
  *) fail "unknown case" ;;
esac
echo "ok: $case"
