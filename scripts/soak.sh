#!/usr/bin/env bash
# The long runs of the reliability checks, for minutes rather than seconds:
# threads under load, writer processes, killed writers, the fuzzers, the
# sanitized native suite, the hostile files and JVMs on fresh stores (no
# shared segment may outlive them). Prints the figures that
# docs/reliability.md quotes, and keeps them in BUILD/soak/figures.txt.
#
# usage: scripts/soak.sh [BUILD_DIR]      (default: build-rel; build it first)
# Lengths, all optional: SOAK_LOAD_SECONDS (240) SOAK_LOAD_THREADS (32)
# SOAK_MULTI_COUNT (600) SOAK_KILLS (300) SOAK_FUZZ_SECONDS (60 per target)
# SOAK_SANITIZE_ROUNDS (30) SOAK_SEGMENT_STORES (10)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-rel}" && pwd)
out=$build/soak
mkdir -p "$out"
figures=$out/figures.txt
: >"$figures"

load_seconds=${SOAK_LOAD_SECONDS:-240}
load_threads=${SOAK_LOAD_THREADS:-32}
multi_count=${SOAK_MULTI_COUNT:-600}
kills=${SOAK_KILLS:-300}
fuzz_seconds=${SOAK_FUZZ_SECONDS:-60}

run=$root/tests/java/run_junit.sh
fixture=$root/tests/reliability/fixtures/load.reg
classpath=$build/lib/VureDedovuzuZiv-classes.jar:$build/tests/reliability/vdz_reliability_tests.jar
package=corvane.velto.hux.base.windows.registry.reliability
probe=$build/tests/reliability/vdz_store_probe
failed=0

note() { echo "$*" | tee -a "$figures"; }

# step NAME COMMAND...: runs one part, its whole output kept in soak/NAME.log.
step() {
  local name=$1
  shift
  local started=$SECONDS
  echo "== $name"
  if "$@" >"$out/$name.log" 2>&1; then
    note "$name: passed in $((SECONDS - started)) s"
  else
    note "$name: FAILED in $((SECONDS - started)) s (see $out/$name.log)"
    tail -n 30 "$out/$name.log"
    failed=1
  fi
  grep -E '^(load|multi|crash): |^fuzz executions: |^(reads|verified|hostile|modes|sanitize|ipcs)' "$out/$name.log" \
    | sed 's/^/  /' | tee -a "$figures" || true
}

note "soak on $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, commit $(git -C "$root" rev-parse --short HEAD)"
note "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

step load "$run" "$package.LoadTest" "$fixture" "$classpath" "$build/lib" VDZ_RELIABILITY_CP="$classpath" \
  "JAVA_TOOL_OPTIONS=-Xms64m -Xmx64m -XX:+AlwaysPreTouch" \
  VDZ_LOAD_SECONDS="$load_seconds" VDZ_LOAD_THREADS="$load_threads"

step processes "$run" "$package.MultiProcessTest" "$fixture" "$classpath" "$build/lib" VDZ_RELIABILITY_CP="$classpath" \
  VDZ_MULTI_COUNT="$multi_count"

step kills "$run" "$package.CrashTest" "$fixture" "$classpath" "$build/lib" VDZ_RELIABILITY_CP="$classpath" \
  VDZ_CRASH_KILLS="$kills" VDZ_CRASH_CHECKER="$probe"

fuzz_bin=$build/tests/fuzz/clang
for target in conversion parser image; do
  if [ -x "$fuzz_bin/fuzz_$target" ]; then
    step "fuzz_$target" "$root/tests/fuzz/run_fuzzer.sh" "$fuzz_bin/fuzz_$target" \
      "$root/tests/fuzz/corpus/$target" -max_total_time="$fuzz_seconds"
  fi
done

if [ -x "$root/tests/reliability/hostile_files.sh" ] && [ -x "$probe" ]; then
  step hostile "$root/tests/reliability/hostile_files.sh" "$probe" full
fi
sanitized=$build/tests/sanitize/clang/sanitized_native_tests
if [ -x "$sanitized" ]; then
  # The native suite, sanitized, round after round on one store.
  sanitize_rounds() {
    local store
    store=$(mktemp -d)/native.reg
    for round in $(seq "$1"); do
      ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1 VUREDEDOVUZUZIV_REGISTRY=$store "$sanitized" \
        >/dev/null 2>"$out/sanitize.last" || { cat "$out/sanitize.last"; return 1; }
    done
    echo "sanitize: $1 rounds of the native suite clean"
  }
  step sanitize sanitize_rounds "${SOAK_SANITIZE_ROUNDS:-30}"
fi

step segments "$root/tests/reliability/segments.sh" "$build/lib/VureDedovuzuZiv-classes.jar" "$build/lib" \
  "${SOAK_SEGMENT_STORES:-10}"

note "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== figures (also in $figures)"
cat "$figures"
exit "$failed"
