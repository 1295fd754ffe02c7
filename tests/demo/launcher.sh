#!/usr/bin/env bash
# The launcher's mistakes: each is one line on stderr and a non-zero status, and nothing is left
# running. Usage: launcher.sh BUILD_DIR
set -uo pipefail
zev="$1/bin/zev"
work="$(mktemp -d "${TMPDIR:-/tmp}/zev-launcher.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0

# expect STATUS "STDERR" ARGS...: the exact status and standard error of one call.
expect() {
  local status="$1" err="$2"
  shift 2
  (cd "$work" && "$zev" "$@" >"$work/out" 2>"$work/err")
  local got=$?
  if [ $got -ne "$status" ] || [ "$(cat "$work/err")" != "$err" ]; then
    echo "FAIL: zev $*: expected status $status and stderr:" >&2
    echo "$err" >&2
    echo "got status $got and stderr:" >&2
    cat "$work/err" >&2
    failures=$((failures + 1))
  fi
}

expect 2 "zev: unknown command 'trace' (zev run [options] -- java ARGS..., or zev calls|history|stack|object|exceptions|summary|html|sql|export|serve TRACE ...)" trace
expect 2 "zev: unknown option '--bogus' (the JVM command follows --)" run --bogus -- java
# Every trace tool answers --help with its synopsis, which zev --help lists too.
for tool in calls history stack object exceptions summary html sql export serve; do
  synopsis="$("$zev" "$tool" --help)" || { echo "FAIL: zev $tool --help: status $?" >&2; failures=$((failures + 1)); }
  [[ "$synopsis" == "usage:"$'\n'"  zev $tool TRACE "* ]] && "$zev" --help | grep -qxF -- "${synopsis#usage:$'\n'}" \
    || { echo "FAIL: zev $tool --help: '$synopsis'" >&2; failures=$((failures + 1)); }
done
expect 2 "zev: --include needs a value" run --include
expect 2 "zev: no JVM command after --" run --cache "$work/c" --
expect 2 "zev: --verbose takes a number from 0 to 3, not 'x'" run --verbose x -- java
# Refused before anything starts, not by the agent once the VM runs.
expect 2 "zev: --verbose takes a number from 0 to 3, not '7'" run --verbose 7 -- java
expect 2 "zev: --name needs a name: the agent's option string cannot end in an empty field" run --name '' -- java
expect 2 "zev: --top takes a number from 1 to 100000, not '0'" run --top 0 -- java
expect 2 "zev: --top takes a number from 1 to 100000, not '100001'" run --top 100001 -- java
expect 2 "zev: --top takes a number from 1 to 100000, not 'ten'" run --top ten -- java
expect 2 "zev: --top needs a value" run --top
expect 2 "zev: --record takes calls, values or state, not 'everything'" run --record everything -- java
expect 2 "zev: --record takes calls, values or state, not ''" run --record '' -- java
expect 2 "zev: 'a,b' contains a comma, which the agent's option string cannot carry" run --name a,b -- java
expect 1 "zev-collector: no agent connected
zev: no summary: the VM did not reach the collector" run --cache "$work/c" --out "$work/o" -- /bin/false
expect 2 "zev: --collector takes HOST:PORT, not 'nowhere'" run --cache "$work/c" --collector nowhere -- java
for port in 0 65536 99999 0123456; do
  expect 2 "zev: --collector takes a port from 1 to 65535, not '$port'" run --collector "127.0.0.1:$port" -- java
done
# An --include the collector cannot parse: one line about what the user typed, nothing started.
expect 2 "zev: --include 'a/b-c/d': Cannot parse (steps look like app/**, app/*, app/Main or -app/test/**)" \
  run --cache "$work/c" --out "$work/o" --include 'a/b-c/d' -- java -version
expect 2 "zev: --include 'app/**,-app/test/*': Cannot parse (steps are separated by blanks: 'app/** -app/test/*')" \
  run --cache "$work/c" --out "$work/o" --include 'app/**,-app/test/*' -- java -version
# In brackets, with every step signed, the comma is still what is wrong.
expect 2 "zev: --include '[+app/**,+lib/**]': Cannot parse (steps are separated by blanks: 'app/** -app/test/*')" \
  run --cache "$work/c" --out "$work/o" --include '[+app/**,+lib/**]' -- java -version
expect 2 "zev: --include '[app/**]': Cannot parse: invalid token (in [...] each step starts with + or -: '[+app/** -app/test/*]')" \
  run --cache "$work/c" --out "$work/o" --include '[app/**]' -- java -version
# Repeated --include options add their steps in order, a bracketed one's included; an empty one
# adds none. Each include step reaches the collector, which warns of each as matching nothing.
(cd "$work" && "$zev" run --cache "$work/c" --out "$work/o" --include 'app/**' --include '' \
  --include '[+lib/** -lib/x/*]' --include 'Main -Other' -- java -version >"$work/out" 2>"$work/err")
got=$?
warned="$(grep '^warning: working-set step' "$work/err")"
if [ $got -ne 0 ] || [ "$warned" != "warning: working-set step +app/** matched no class that loaded
warning: working-set step +lib/** matched no class that loaded
warning: working-set step +Main matched no class that loaded" ]; then
  echo "FAIL: repeated --include: status $got, stderr:" >&2
  cat "$work/err" >&2
  failures=$((failures + 1))
fi
expect 2 "zev: --include 'app/**' --include '[lib/**]': Cannot parse: invalid token (in [...] each step starts with + or -: '[+app/** -app/test/*]')" \
  run --cache "$work/c" --out "$work/o" --include 'app/**' --include '[lib/**]' -- java -version
# A directory that cannot be made: one line with the reason (in the C locale's words).
touch "$work/plain-file"
LC_ALL=C expect 2 "zev: cannot create $work/plain-file/classes-exceptions: Not a directory" run --cache "$work/plain-file" -- java -version
LC_ALL=C expect 2 "zev: cannot create $work/plain-file: File exists" run --cache "$work/c" --out "$work/plain-file" -- java -version
TMPDIR="$work/none" LC_ALL=C expect 2 "zev: cannot create a work directory in $work/none: No such file or directory" \
  run --cache "$work/c" --out "$work/o" -- java -version
expect 127 "zev: no such command: $work/no-such-java" run --cache "$work/c" --out "$work/o" -- "$work/no-such-java"
# A peer that takes the connection and never answers: the agent gives up on the handshake once
# the collector bound has passed (60 s unless ZEV_COLLECTOR_TIMEOUT says otherwise).
java "$(dirname "${BASH_SOURCE[0]}")/programs/SilentPeer.java" "$work/peer-port" &
peer=$!
for _ in $(seq 600); do [ -s "$work/peer-port" ] && break; sleep 0.1; done
peer_port="$(cat "$work/peer-port")"
export ZEV_COLLECTOR_TIMEOUT=3
expect 255 "zev: --record is the collector's to decide; ignored with --collector
Loading ZEV agent - v4.0
Property: agent-verbose=0
FATAL ERROR, ABORTING: Collector sent nothing for 3 s during the handshake.

zev: the summary is printed by the collector at 127.0.0.1:$peer_port" \
  run --cache "$work/c" --record state --collector "127.0.0.1:$peer_port" -- java -version
unset ZEV_COLLECTOR_TIMEOUT
kill $peer
wait $peer 2>/dev/null
# The collector killed while the program runs (as by the kernel's OOM killer): zev says so in its
# own words, and bash's line about the killed job, with the launcher's collector command, is not
# shown; a program killed by a signal gets zev's line with bash's word for the signal, not bash's
# line with the launcher's command. The stand-ins for the JVM find the collector among the
# launcher's children.
cat >"$work/kill-collector" <<'EOF'
#!/usr/bin/env bash
for p in $(ps --ppid "$PPID" -o pid=); do
  if tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q 'zev-collector.jar'; then kill -KILL "$p"; fi
done
sleep 0.5
EOF
printf '#!/usr/bin/env bash\nkill -KILL $$\n' >"$work/killed-program"
printf '#!/usr/bin/env bash\nexit 137\n' >"$work/exits-137"
chmod +x "$work/kill-collector" "$work/killed-program" "$work/exits-137"
(cd "$work" && "$zev" run --cache "$work/c" --out "$work/o" -- "$work/kill-collector" >"$work/out" 2>"$work/err")
got=$?
if [ $got -ne 0 ] || [ "$(sed 's/ on port [0-9]*$/ on port N/' "$work/err")" != "zev: cannot reach the collector on port N
zev: the collector ended with status 137
zev: no summary: the collector ended before it wrote one" ]; then
  echo "FAIL: a killed collector: status $got, stderr:" >&2
  cat "$work/err" >&2
  failures=$((failures + 1))
fi
(cd "$work" && "$zev" run --cache "$work/c" --out "$work/o" -- "$work/killed-program" >"$work/out" 2>"$work/err")
got=$?
if [ $got -ne 137 ] || [ "$(cat "$work/err")" != "zev: the JVM was ended by signal SIGKILL: Killed
zev-collector: no agent connected
zev: no summary: the VM did not reach the collector" ]; then
  echo "FAIL: a killed program: status $got, stderr:" >&2
  cat "$work/err" >&2
  failures=$((failures + 1))
fi
# The same with a collector of one's own (this one is never reached), and a program whose own
# status is 137: no signal ended it, so no line.
expect 137 "zev: the JVM was ended by signal SIGKILL: Killed
zev: the summary is printed by the collector at 127.0.0.1:9" run --cache "$work/c" --collector 127.0.0.1:9 -- "$work/killed-program"
expect 137 "zev-collector: no agent connected
zev: no summary: the VM did not reach the collector" run --cache "$work/c" --out "$work/o" -- "$work/exits-137"
# Each level has a class cache of its own, with and without exception probes: the instrumented
# bytes differ.
for level in calls values state; do
  for exceptions in "" --no-exceptions; do
    (cd "$work" && "$zev" run --cache "$work/levels" --out "$work/o" --record "$level" $exceptions \
      -- java -version >/dev/null 2>&1) \
      || { echo "FAIL: zev run --record $level $exceptions: status $?" >&2; failures=$((failures + 1)); }
  done
done
[ "$(cd "$work/levels" && ls -d classes* | tr '\n' ' ')" = "classes classes-exceptions classes-state \
classes-state-exceptions classes-values classes-values-exceptions " ] \
  || { echo "FAIL: class caches: $(ls "$work/levels")" >&2; failures=$((failures + 1)); }
[ $failures -eq 0 ] && echo "ok: launcher mistakes"
exit $((failures > 0))
