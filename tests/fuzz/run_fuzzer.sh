#!/usr/bin/env bash
# Runs one fuzzer over a scratch copy of its seeds (the committed corpus stays
# as it is) with leak detection, failing on any crash, leak, timeout or
# excess memory. Prints "fuzz executions: N" for the soak's figures.
# usage: run_fuzzer.sh FUZZER SEEDS [libFuzzer options...]
set -uo pipefail
fuzzer=$(realpath "$1") seeds=$(realpath "$2")
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
cp -r "$seeds"/. "$work/corpus/"
cd "$work"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$fuzzer" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 "$@" "$work/corpus" >"$work/log" 2>&1
status=$?
if [ "$status" -ne 0 ]; then
  tail -n 200 "$work/log"
  for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -e "$crash" ] && { echo "--- input $(basename "$crash") (base64):"; base64 -w0 "$crash"; echo; }
  done
  exit "$status"
fi
grep -E '^(Done|stat::)' "$work/log"
echo "fuzz executions: $(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")"
