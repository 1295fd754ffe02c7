#!/usr/bin/env bash
# The reference collector with the real agent: two JVMs traced at once by one collector.
# Usage: realagent.sh BUILD_DIR JAVA SOURCE_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../fixtures/children.sh"
build="$1"
java="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/zev-realagent.XXXXXX")"
collector_pid=""
cleanup() {
  [ -z "$collector_pid" ] || stop_child "$collector_pid"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.out "$work"/*.err; do echo "--- $f" >&2; cat "$f" >&2; done; exit 1; }

"${ZEV_COLLECTOR_JAVA:-java}" -jar "$build/zev-collector.jar" --port 0 --port-file "$work/port" \
  --db "$work/db" --out "$work/traces" --working-set '[+demo/**]' --verbose 2 \
  >"$work/collector.out" 2>"$work/collector.err" &
collector_pid=$!
for _ in $(seq 600); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || fail "the collector did not listen"
port="$(cat "$work/port")"

run_vm() {
  mkdir -p "$work/cache-$1"
  "$java" "-agentpath:$build/lib/libzevagent.so=0,127.0.0.1,$port,$work/cache-$1,$1" \
    "-Xbootclasspath/a:$build/zev-runtime.jar" -jar "$build/demo/zev-demo.jar" >"$work/$1.out" 2>"$work/$1.err"
}
# The second VM goes through the launcher, pointed at this collector.
run_launched() {
  "$build/bin/zev" run --collector "127.0.0.1:$port" --cache "$work/cache-$1" --name "$1" -- \
    "$java" -jar "$build/demo/zev-demo.jar" >"$work/$1.out" 2>"$work/$1.err"
}
run_vm vm-a & a=$!
run_launched vm-b & b=$!
wait $a || fail "vm-a exited with $?"
wait $b || fail "vm-b exited with $?"
exec 3<>"/dev/tcp/127.0.0.1/$port"; printf 'ZEVQ' >&3; exec 3>&-
for _ in $(seq 1200); do kill -0 "$collector_pid" 2>/dev/null || break; sleep 0.1; done
wait "$collector_pid" || fail "the collector exited with $?"
collector_pid=""

out="$(cat "$work/collector.out")"
[ ! -s "$work/collector.err" ] || fail "the collector reported errors"
for vm in vm-a vm-b; do
  grep -q 'fib(15) = 610' "$work/$vm.out" || fail "$vm did not run the sample"
  grep -q "agent $vm (host [12]) connected" <<<"$out" || fail "$vm's agent did not connect"
  grep -q "== zev summary: $vm (host [12]) ==" <<<"$out" || fail "no summary for $vm"
done
hosts="$(grep -o 'agent vm-. (host [0-9]*) connected' <<<"$out" | grep -o 'host [0-9]*' | sort | tr '\n' ' ')"
[ "$hosts" = "host 1 host 2 " ] || fail "two host ids, 1 and 2: $hosts"
[ "$(grep -c '      1973  demo.Fib.fib(int)$' <<<"$out")" = 2 ] || fail "each VM called fib 1973 times"
[ "$(grep -c '      2000  demo.Tally.add(int)$' <<<"$out")" = 2 ] || fail "each VM called add 2000 times"
[ "$(grep -c 'classes instrumented in this run:   6$' <<<"$out")" = 2 ] || fail "six classes each"
# The runtime is never instrumented; nor is the JDK, which the working set leaves out.
! grep -q 'instrumented java/' <<<"$out" || fail "a JDK or runtime class was instrumented"
grep -q 'not instrumenting demo/Stage: no method with code' <<<"$out" || fail "Stage declined, and why"
grep -q "^zev: the summary is printed by the collector at 127.0.0.1:$port$" "$work/vm-b.err" \
  || fail "the launcher says where the summary is"
echo "ok: two VMs traced at once"
