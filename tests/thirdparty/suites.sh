#!/usr/bin/env bash
# Two libraries' own published test suites (commons-lang3, commons-codec) run by the JUnit
# console launcher, once as they are and once under `zev run` with every class of the library
# and of its tests traced: the same tests must pass and fail, no class may fail to verify or
# link, and the collector may leave unchanged only classes without code, each with its reason.
# Usage: suites.sh [--record LEVEL] BUILD_DIR JAVA JARS_DIR subset|full
#   subset: a few packages of each suite (a couple of minutes); full: every test class, except
#   codec's binary, digest and Beider-Morse packages: their hundreds of millions of traced calls
#   make a trace file of tens of GB (28 GB when stopped), more than a test may write.
# suite NAME TESTS_JAR INCLUDE SUBSET_PACKAGES FULL_LEFT_OUT JVM_FLAGS...: packages in the subset
# list are selected, those with a leading '-' left out; the whole run leaves out FULL_LEFT_OUT.
# --record values|state traces at that level; a runtime without its probes is given forwarding
# ones (tests/collector/ValueProbes.java), so that the test shows the instrumented code is sound.
set -euo pipefail
record=calls
if [ "$1" = --record ]; then
  record="$2"
  shift 2
fi
build="$(cd "$1" && pwd)"
java="$2"
jars="$(cd "$3" && pwd)"
scope="$4"
case "$scope" in subset|full) ;; *) echo "usage: suites.sh [--record LEVEL] BUILD_DIR JAVA JARS_DIR subset|full" >&2; exit 2 ;; esac
work="$(mktemp -d "${TMPDIR:-/tmp}/zev-thirdparty.XXXXXX")"
trap 'rm -rf "$work"' EXIT
home="$build"
if [ "$record" != calls ]; then
  home="$work/home"
  mkdir -p "$home/bin"
  cp "$build/bin/zev" "$home/bin/zev"
  ln -s "$build/lib" "$home/lib"
  ln -s "$build/zev-collector.jar" "$home/zev-collector.jar"
  "$java" -cp "$build/zev-collector.jar" "$(dirname "${BASH_SOURCE[0]}")/../collector/ValueProbes.java" \
    "$build/zev-runtime.jar" "$home/zev-runtime.jar"
fi
fail() { echo "FAIL: $*" >&2; exit 1; }

launcher="$(ls "$jars"/junit-platform-console-standalone-*.jar 2>/dev/null | head -1)"
[ -n "$launcher" ] || fail "no JUnit console launcher in $jars (see tests/thirdparty/pom.xml)"

# The suites read files under src/test/resources, as in their own build: each runs in a
# directory of its own with its test jar unpacked there, which is also its class path entry.
suite() {
  local name="$1" tests_jar="$2" include="$3" packages="$4" left_out="$5"
  shift 5
  local jvm_flags=("$@")
  local dir="$work/$name" resources="$work/$name/src/test/resources"
  mkdir -p "$resources"
  (cd "$resources" && "$(dirname "$java")/jar" xf "$tests_jar") || fail "$name: cannot unpack $tests_jar"
  local cp="$resources"
  for jar in "$jars"/*.jar; do
    case "$jar" in "$launcher"|*-tests.jar) ;; *) cp="$cp:$jar" ;; esac
  done
  local select=()
  if [ "$scope" = full ]; then
    select=(--scan-class-path "$resources")
    for p in $left_out; do select+=(--exclude-package "$p"); done
  else
    for p in $packages; do
      case "$p" in -*) select+=(--exclude-package "${p#-}") ;; *) select+=(--select-package "$p") ;; esac
    done
  fi
  local junit=("$java" "${jvm_flags[@]}" -jar "$launcher" execute --disable-banner
               --details=summary --class-path "$cp" "${select[@]}")

  local plain_status traced_status
  set +e
  (cd "$dir" && "${junit[@]}") >"$work/$name.plain.txt" 2>&1
  plain_status=$?
  (cd "$dir" && "$home/bin/zev" run --cache "$work/cache" --out "$work/out" --include "$include" --record "$record" \
     -- "${junit[@]}") >"$work/$name.traced.txt" 2>&1
  traced_status=$?
  set -e
  local plain="$work/$name.plain.txt" traced="$work/$name.traced.txt"
  show() { echo "--- untraced" >&2; tail -40 "$plain" >&2; echo "--- traced" >&2; tail -80 "$traced" >&2; }

  # The launcher's counts, and which tests failed.
  counts() { grep -E '^\[ +[0-9]+ (tests|containers) [a-z]+ +\]$' "$1"; }
  failed() { grep -o "MethodSource \[className = '[^']*', methodName = '[^']*', methodParameterTypes = '[^']*'\]" "$1" | sort; }
  [ -n "$(counts "$plain")" ] || { show; fail "$name: the untraced run gave no counts"; }
  local found
  found="$(counts "$plain" | sed -n 's/^\[ *\([0-9]*\) tests found.*/\1/p')"
  [ "${found:-0}" -gt 0 ] || { show; fail "$name: no test found"; }
  [ "$(counts "$plain")" = "$(counts "$traced")" ] || { show; fail "$name: the counts differ traced"; }
  [ "$(failed "$plain")" = "$(failed "$traced")" ] || {
    diff <(failed "$plain") <(failed "$traced") >&2 || true; fail "$name: other tests failed traced"; }
  [ $plain_status -eq $traced_status ] || { show; fail "$name: exit status $plain_status untraced, $traced_status traced"; }
  ! grep -Eq 'VerifyError|ClassFormatError|IncompatibleClassChangeError' "$traced" \
    || { show; fail "$name: an instrumented class was refused"; }

  # The summary: classes instrumented, and a reason for every class left unchanged.
  grep -q '^== zev summary: ' "$traced" || { show; fail "$name: no summary"; }
  local instrumented unchanged reasons
  instrumented="$(sed -n 's/^classes instrumented in this run: *\([0-9]*\)$/\1/p' "$traced")"
  [ "${instrumented:-0}" -gt 0 ] || { show; fail "$name: nothing instrumented"; }
  unchanged="$(sed -n 's/^classes left unchanged: *\([0-9]*\).*/\1/p' "$traced")"
  reasons="$(sed -n 's/^classes left unchanged: *[0-9]* *(\(.*\))$/\1/p' "$traced" \
             | { grep -o ': [0-9]*' || true; } | awk '{ n += $2 } END { print n + 0 }')"
  [ "${unchanged:-x}" = "$reasons" ] || { show; fail "$name: $unchanged classes left unchanged, reasons for $reasons"; }
  # Interfaces and annotations without code are all these libraries may keep: any other reason
  # is a class the collector could not instrument.
  local other
  other="$(sed -n 's/^classes left unchanged: *[0-9]* *(\(.*\))$/\1/p' "$traced" | tr ';' '\n' \
           | sed 's/^ *//' | grep -v '^no method with code: [0-9]*$' || true)"
  [ -z "$other" ] || { show; fail "$name: classes declined: $other"; }
  echo "ok: $name ($found tests, same results traced at $record; $instrumented classes instrumented, $unchanged left unchanged with reasons)"
  grep '^classes left unchanged' "$traced"
}

# lang3's reflection tests open java.base as its own build does on JDK 9 and later.
suite commons-lang3 "$(ls "$jars"/commons-lang3-*-tests.jar)" 'org/apache/commons/lang3/**' \
  'org.apache.commons.lang3.math org.apache.commons.lang3.mutable org.apache.commons.lang3.tuple
   org.apache.commons.lang3.builder org.apache.commons.lang3.reflect org.apache.commons.lang3.text
   org.apache.commons.lang3.exception' '' \
  --add-opens java.base/java.lang=ALL-UNNAMED --add-opens java.base/java.util=ALL-UNNAMED
suite commons-codec "$(ls "$jars"/commons-codec-*-tests.jar)" 'org/apache/commons/codec/**' \
  'org.apache.commons.codec.net org.apache.commons.codec.cli org.apache.commons.codec.language
   -org.apache.commons.codec.language.bm' \
  'org.apache.commons.codec.binary org.apache.commons.codec.digest org.apache.commons.codec.language.bm'
