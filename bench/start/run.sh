#!/usr/bin/env bash
# Start costs against the store's size: a whole `reg query KEY /v NAME`
# process (median wall time, peak RSS) and a JVM's first getValue (first use
# of the class to its answer, library from the jar), on stores of 10 values a
# key made by `reg import`. "image" is the store as it stands after the
# import (its compiled image beside it); "parse" the same store with the
# image replaced by a folder of its name (no image can be loaded or written,
# even by root), so each process parses the text as before the image existed.
#
#   bench/start/run.sh [--build DIR] [--sizes "1000 10000 100000 1000000"] [--runs N]
#                      [--modes "image parse"] [--results FILE]
# Needs python3 and GNU time (/usr/bin/time). DIR holds bin/reg and lib/VureDedovuzuZiv.jar (default build-bench, made
# RelWithDebInfo when missing). Prints a markdown table; rows also go to
# DIR/start-run/start.tsv, and with --results as RESULT lines (group "start",
# names like "reg query /v@10000") appended to FILE for bench.Report.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-bench sizes="1000 10000 100000 1000000" runs=20 modes="image parse" results=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(realpath -m "$2"); shift ;;
    --sizes) sizes=$2; shift ;;
    --runs) runs=$2; shift ;;
    --modes) modes=$2; shift ;;
    --results) results=$(realpath -m "$2"); shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ ! -x "$build/bin/reg" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVDZ_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target vdz_reg VureDedovuzuZiv vdz_bundled_jar >/dev/null
fi
reg=$build/bin/reg jar=$build/lib/VureDedovuzuZiv.jar
work=$build/start-run
rm -rf "$work" && mkdir -p "$work/classes"
javac -d "$work/classes" -cp "$jar" "$root/bench/loader/FirstAnswer.java"
flags=()
java --enable-native-access=ALL-UNNAMED -version >/dev/null 2>&1 && flags=(--enable-native-access=ALL-UNNAMED)
tsv=$work/start.tsv
: >"$tsv"

# Median of one command's wall time in ms over $runs runs, after a warm-up.
median_ms() {
  local all=() i t0
  "$@" >/dev/null 2>&1 || true
  for ((i = 0; i < runs; i++)); do
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    all+=($(( $(date +%s%N) - t0 )))
  done
  printf '%s\n' "${all[@]}" | sort -n | awk '{v[NR]=$1} END{printf "%.1f", v[int((NR+1)/2)]/1e6}'
}
# Peak RSS (MB, GNU time: a small parent, so the fork's copy does not count)
# and mean CPU time (user + system, ms, each child's own from wait4) of 10 runs.
peak_cpu() {
  /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1 | awk '{printf "%.0f\t", $1/1024}'
  python3 - "$@" <<'PY'
import os, sys
runs, total = 10, 0.0
for _ in range(runs):
    pid = os.posix_spawnp(sys.argv[1], sys.argv[1:], os.environ,
                          file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, _, usage = os.wait4(pid, 0)
    total += usage.ru_utime + usage.ru_stime
print("%.2f" % (total * 1000 / runs), end="")
PY
}
# A JVM's first answer, library from the jar (its cache made by the warm-up):
# median wall and CPU ms of 5 JVMs.
first_ms() {
  local all
  java "${flags[@]}" -cp "$jar:$work/classes" FirstAnswer HKEY_CURRENT_USER "$key" Text >/dev/null
  all=$(for ((i = 0; i < 5; i++)); do java "${flags[@]}" -cp "$jar:$work/classes" FirstAnswer HKEY_CURRENT_USER "$key" Text; done)
  printf '%s\t%s' "$(cut -d' ' -f1 <<<"$all" | sort -n | sed -n 3p)" "$(cut -d' ' -f2 <<<"$all" | sort -n | sed -n 3p)"
}

measure() {  # size mode
  export VUREDEDOVUZUZIV_REGISTRY=$store
  local q f m
  q=$(median_ms "$reg" query "HKCU\\$key" /v Text)
  m=$(peak_cpu "$reg" query "HKCU\\$key" /v Text)
  f=$(first_ms)
  printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$q" "$m" "$f" | tee -a "$tsv" >&2
  [ -n "$results" ] && [ "$2" = image ] && awk -F'\t' '{
      printf "RESULT\tstart\treg query /v@%s\t%.0f\n", $1, $3 * 1e6
      printf "RESULT\tstart\treg query /v RSS MB@%s\t%s\n", $1, $4
      printf "RESULT\tstart\treg query /v CPU@%s\t%.0f\n", $1, $5 * 1e6
      printf "RESULT\tstart\tfirst answer@%s\t%.0f\n", $1, $6 * 1e6
      printf "RESULT\tstart\tfirst answer CPU@%s\t%.0f\n", $1, $7 * 1e6 }' <<<"$1	$2	$q	$m	$f" >>"$results"
  return 0
}

# The floor of any whole process here: /bin/true, measured as reg is.
if [ -n "$results" ]; then
  floor_wall=$(median_ms /bin/true)
  floor_cpu=$(peak_cpu /bin/true | cut -f2)
  awk -v w="$floor_wall" -v c="$floor_cpu" 'BEGIN {
      printf "RESULT\tstart\tprocess floor@0\t%.0f\n", w * 1e6
      printf "RESULT\tstart\tprocess floor CPU@0\t%.0f\n", c * 1e6 }' >>"$results"
fi

for size in $sizes; do
  keys=$((size / 10))
  dir=$work/s$size store=$work/s$size/registry.reg key="Software\\VdzBench\\Key$(printf %07d $((keys / 2)))"
  mkdir -p "$dir"
  python3 - "$dir/in.reg" "$keys" <<'PY'
import sys
keys = int(sys.argv[2])
with open(sys.argv[1], "w") as out:
    out.write("REGEDIT4\n")
    for k in range(keys):
        out.write('\n[HKEY_CURRENT_USER\\Software\\VdzBench\\Key%07d]\n"Text"="value of key %d"\n' % (k, k))
        out.write('"Number"=dword:%08x\n' % k)
        for v in range(8):
            out.write('"Value%d"="value %d of key %d"\n' % (v, v, k))
PY
  VUREDEDOVUZUZIV_REGISTRY=$store "$reg" import "$dir/in.reg" >/dev/null
  rm -f "$dir/in.reg"
  [ -f "$store.image" ] || [ "$(stat -c %s "$store")" -lt 65536 ] || echo "note: no image after the import of $size values" >&2
  for mode in $modes; do
    if [ "$mode" = parse ]; then rm -f "$store.image" && mkdir "$store.image"; fi
    measure "$size" "$mode"
  done
  rm -rf "$dir"
done

echo "| values | store | reg query /v, wall (ms) | its peak RSS (MB) | its CPU (ms) | JVM first getValue, wall (ms) | its CPU (ms) |"
echo "|---:|---|---:|---:|---:|---:|---:|"
awk -F'\t' '{printf "| %s | %s | %s | %s | %s | %s | %s |\n", $1, $2 == "image" ? "with its image" : "parsed (no image)", $3, $4, $5, $6, $7}' "$tsv"
echo
echo "load average while it ran: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
