#!/usr/bin/env bash
# Programs in named modules under `zev run`, each call counted exactly: from the module path,
# from an image linked by this JDK's jlink (the agent and the runtime given to the image's own
# java), and from a module layer that a class-path program defines at run time (its loader's
# parent the system loader, or the boot loader, the only way to the runtime then). The library
# module keeps a package it does not export; its classes are traced like the others.
# Usage: modules.sh BUILD_DIR JDK_HOME SOURCE_DIR
set -euo pipefail
build="$1"
jdk="$2"
src="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/zev-modules.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; [ ! -f "$work/run.txt" ] || cat "$work/run.txt" >&2; exit 1; }

# Java 17 class files, which every collector here reads.
"$jdk/bin/javac" --release 17 -d "$work/mods" --module-source-path "$src/src" -m zt.app,zt.lib
"$jdk/bin/javac" --release 17 -d "$work/host" "$src/host/zt/host/Host.java"
"$jdk/bin/jlink" --module-path "$work/mods" --add-modules zt.app --output "$work/image"

expected_calls='1  zt.app.Main.main(java.lang.String[])
1  zt.lib.Tally.<init>()
1  zt.lib.Tally.total()
12  zt.lib.Tally.add(int)
12  zt.lib.internal.Weights.weigh(int)
4  zt.lib.internal.Weights.square(int)'

# traced CASE CLASSES EXTRA_CALLS JAVA ARGS...: one run with a fresh cache, then its checks.
traced() {
  local case="$1" classes="$2" extra="$3"
  shift 3
  set +e
  "$build/bin/zev" run --cache "$work/cache-$case" --out "$work/out" --include 'zt/**' -- "$@" \
    >"$work/run.txt" 2>&1
  local status=$?
  set -e
  [ $status -eq 0 ] || fail "$case: exit status $status"
  local f="$work/run.txt"
  grep -qx 'total 174 in module zt.app' "$f" || fail "$case: the program's own output"
  ! grep -Eq 'IllegalAccessError|NoClassDefFoundError|VerifyError|LinkageError' "$f" \
    || fail "$case: the instrumented classes did not link"
  grep -qx "classes instrumented in this run:   $classes" "$f" || fail "$case: $classes classes instrumented"
  grep -qx 'classes left unchanged:             0' "$f" || fail "$case: a class declined"
  local calls want
  calls="$(sed -n '/^calls per method:$/,/^hottest/p' "$f" | sed '1d;$d;s/^ *//' | sort)"
  want="$(printf '%s\n%s' "$expected_calls" "$extra" | sed '/^$/d' | sort)"
  [ "$calls" = "$want" ] || fail "$case: calls per method, expected:
$want"
  grep -Eq '^ +4  (Host\.main > )?Main\.main > Tally\.add > Weights\.weigh > Weights\.square$' "$f" \
    || fail "$case: the call path into the package that is not exported"
  echo "ok: $case"
}

traced module-path 3 '' "$jdk/bin/java" -p "$work/mods" -m zt.app/zt.app.Main
traced jlink-image 3 '' "$work/image/bin/java" -m zt.app/zt.app.Main
for parent in system boot; do
  traced "layer-$parent-parent" 4 '1  zt.host.Host.main(java.lang.String[])' \
    "$jdk/bin/java" -cp "$work/host" zt.host.Host "$work/mods" "$parent"
done
