#!/usr/bin/env bash
# The runtime's hard cases under `zev run` (see agentcases/cases/Cases.java): no tracing of its own
# calls into the program, no recursion, every thread flushed at exit, no deadlock with a daemon
# thread still running or with System.exit on another thread.
# Usage: runtime-cases.sh BUILD_DIR JAVA CASES_JAR
set -euo pipefail
build="$1"
java="$2"
jar="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/zev-cases.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; cat "$work/run.txt" >&2; exit 1; }

set +e
"$build/bin/zev" run --cache "$work/cache" --out "$work/out" --include 'cases/**' -- \
  "$java" -jar "$jar" >"$work/run.txt" 2>&1
status=$?
set -e
[ $status -eq 3 ] || fail "exit status 3 from System.exit(3), got $status"
f="$work/run.txt"
grep -q '^caught Loud$' "$f" || fail "the program ran"
grep -q '^deep 5000$' "$f" || fail "the recursion ran"
for expected in '2  cases.Helper.describe()' '10000  cases.Work.unit(int)' '5001  cases.Deep.down(int)' \
    '1  cases.Waiter.waitFor(java.lang.Thread)' '10000  Work.run > Work.unit'; do
  sed 's/^ *//' "$f" | grep -xF "$expected" >/dev/null || fail "no '$expected'"
done
grep -q '^threads traced: 5[3-4],' "$f" || fail "main, 50 workers, the spinner and the exiter's thread"
grep -q '^exceptions in traced methods: 3$' "$f" || fail "two from describe, one Loud"
grep -q '  cases.Loud: loud: described$' "$f" || fail "Loud with the message its getMessage gives"
! grep -q '^trace channel: ' "$f" || fail "the trace was complete (the exit flush ran)"
! grep -q 'zev-collector: ' "$f" || fail "the collector reported no error"
echo "ok: runtime cases"
