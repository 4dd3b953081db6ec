#!/usr/bin/env bash
# Runs every benchmark of the library and writes the report.
#
#   bench/run.sh            full run (a few minutes): builds into build-bench/,
#                           prints the table, writes bench/results/README.md + plots
#   bench/run.sh --quick    the same in well under a minute, fewer and shorter rounds,
#                           without the bulk work (bench/bulk/run.sh)
#
# Options: --build-dir DIR (default build-bench), --out DIR (default bench/results),
#          --no-build (use what DIR holds), --no-wine,
#          --at REV (build a clean export of that commit instead of the work tree).
# Needs: cmake, a C++ compiler, a JDK 17, python3; optional: gnuplot (plots),
# x86_64-w64-mingw32-g++ and wine64 (the Wine registry peer).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
out=$root/bench/results
quick=false build_it=true wine=true at=
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=true ;;
    --build-dir) build=$(realpath -m "$2"); shift ;;
    --out) out=$(realpath -m "$2"); shift ;;
    --no-build) build_it=false ;;
    --no-wine) wine=false ;;
    --at) at=$2; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
q=(); $quick && q=(--quick)

# The sources measured: the work tree, or a clean export of one commit (other
# people's edits in progress then stay out of the figures).
src=$root
if [ -n "$at" ]; then
  rev=$(git -C "$root" rev-parse --short "$at")
  src=$build/src
  build=$build/at
  rm -rf "$src" && mkdir -p "$src"
  git -C "$root" archive "$rev" | tar -x -C "$src"
fi

if $build_it; then
  if [ ! -f "$build/CMakeCache.txt" ] || ! grep -q "^CMAKE_HOME_DIRECTORY:INTERNAL=$src\$" "$build/CMakeCache.txt"; then
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVDZ_TESTS=OFF >/dev/null
  fi
  targets=(VureDedovuzuZiv vdz_bundled_jar vdz_bench_jar VdzBenchFloor vdz_bench_registry vdz_reg)
  # Commits before the bulk harness (--at) have no such target.
  [ -f "$src/bench/bulk/CMakeLists.txt" ] && targets+=(vdz_bench_bulk)
  $wine && ! $quick && grep -q '^VDZ_BENCH_MINGW_CXX:FILEPATH=/' "$build/CMakeCache.txt" && targets+=(vdz_bench_wine)
  cmake --build "$build" -j2 --target "${targets[@]}" >"$build/bench-build.log" 2>&1 ||
    { cat "$build/bench-build.log"; exit 1; }
fi

registry=$build/bench/native/vdz_bench_registry
classpath=$build/lib/VureDedovuzuZiv-classes.jar:$build/bench/lib/vdz-bench.jar
work=$build/bench-run
rm -rf "$work"
mkdir -p "$work" "$out"
results=$work/results.tsv
: >"$results"

busy() { awk '/^cpu /{print $2+$3+$4+$7+$8, $2+$3+$4+$5+$6+$7+$8}' /proc/stat; }
meta() { printf 'META\t%s\t%s\n' "$1" "$2" >>"$results"; }
note() { printf 'NOTE\t%s\n' "$1" >>"$results"; echo "note: $1" >&2; }
# CPU time (ms) used by this shell's finished children, from `times` run in this
# shell itself (a subshell would see its own, empty, counters).
cpu_ms() { awk 'NR==2{s=0; for(i=1;i<=NF;i++){split($i,p,"m"); s+=p[1]*60+p[2]} printf "%d", s*1000}' "$1"; }
times >"$work/times0"
read -r busy0 total0 < <(busy)
start=$(date +%s)
if [ -n "$at" ]; then
  measured="commit $rev (clean export)"
else
  dirty=$(git -C "$root" status --porcelain -- registry binding operations java 2>/dev/null | wc -l)
  measured="work tree at commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')$([ "$dirty" -gt 0 ] && echo " with $dirty uncommitted files in registry/ binding/ operations/ java/" || true)"
fi
meta "run" "$(date -u '+%Y-%m-%d %H:%M UTC'), $measured, $($quick && echo 'quick' || echo 'full') run"
meta "machine" "$(nproc) cores ($(awk -F': ' '/model name/{print $2; exit}' /proc/cpuinfo)), $(awk '/MemTotal/{printf "%.0f GiB", $2/1048576}' /proc/meminfo); $(java -version 2>&1 | head -1)"
meta "load average at start" "$(cut -d' ' -f1-3 /proc/loadavg)"

# Each section notes how busy the machine was meanwhile, and how much of that was ours.
section_name=
section() {
  if [ -n "$section_name" ]; then
    read -r sb1 st1 < <(busy)
    times >"$work/times.s1"
    awk -v b=$((sb1 - sb0)) -v t=$((st1 - st0)) -v n="$(nproc)" -v name="$section_name" \
      -v ours=$(( $(cpu_ms "$work/times.s1") - $(cpu_ms "$work/times.s0") )) -v ms=$(( $(date +%s%3N) - sms )) \
      'BEGIN{all = t ? 100*b/t : 0; mine = ms ? 100*ours/(ms*n) : 0; if (mine > all) mine = all;
             printf "META\tload during %s\tmachine %.0f%% busy: this run %.0f%%, others %.0f%% (of %d cores)\n",
                    name, all, mine, all-mine, n}' >>"$results"
  fi
  section_name=$1
  [ -n "$1" ] && echo "$1" >&2
  read -r sb0 st0 < <(busy)
  times >"$work/times.s0"
  sms=$(date +%s%3N)
}

# JDK 24 and later warn when a library is loaded without native access granted.
native_access=()
java --enable-native-access=ALL-UNNAMED -version >/dev/null 2>&1 && native_access=(--enable-native-access=ALL-UNNAMED)
java_run() {
  local store=$1; shift
  VUREDEDOVUZUZIV_REGISTRY=$store java "${native_access[@]}" -Xms1g -Xmx1g \
    -Djava.util.prefs.userRoot="$work/prefs" -Djava.util.prefs.systemRoot="$work/sysprefs" \
    -Djava.library.path="$build/lib:$build/bench/lib" -cp "$classpath" bench.Main "$@"
}
collect() { tee -a "$results" | awk -F'\t' '{printf "  %-8s %-18s %-28s %s\n", $1, $2, $3, $4}' >&2; }

# The store: 1,000 keys of 10 values under HKCU\Software\VdzBench.
"$registry" generate "$work/store.reg" 1000 10

section "natives, JNI floor, Preferences"
cp "$work/store.reg" "$work/natives.reg"
java_run "$work/natives.reg" natives --keys 1000 "${q[@]}" | collect

section "machine layout"
# The same store as the machine's (its keys under HKEY_LOCAL_MACHINE) beside the user's.
sed 's/^\[HKEY_CURRENT_USER/[HKEY_LOCAL_MACHINE/' "$work/store.reg" >"$work/machine.reg"
cp "$work/store.reg" "$work/user.reg"
VUREDEDOVUZUZIV_MACHINE_REGISTRY=$work/machine.reg java_run "$work/user.reg" layout --keys 1000 "${q[@]}" | collect

section "registry floor (C++, portable store)"
cp "$work/store.reg" "$work/floor.reg"
VUREDEDOVUZUZIV_REGISTRY=$work/floor.reg "$registry" run 1000 "${q[@]}" --group portable | collect || true

wine64=$(command -v wine64 || ls /usr/lib/wine/wine64 2>/dev/null || true)
wineserver=$(dirname "${wine64:-/usr/lib/wine/wine64}")/wineserver
exe=$build/bench/wine/registry_bench.exe
if $quick; then
  note "Wine registry not measured in a quick run."
elif ! $wine; then
  note "Wine registry not measured (--no-wine)."
elif [ -z "$wine64" ] || [ ! -x "$wine64" ]; then
  note "Wine registry not measured: wine64 is not installed (apt-get install wine64)."
elif [ ! -f "$exe" ]; then
  note "Wine registry not measured: x86_64-w64-mingw32-g++ is not installed (g++-mingw-w64-x86-64)."
else
  section "Wine registry (C++, same source, run under wine64)"
  export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -f "$WINEPREFIX/.vdz-bench-ready" ]; then
    rm -rf "$WINEPREFIX"
    "$wine64" wineboot -i >"$work/wineboot.log" 2>&1
    "$wine64" "$exe" setup 1000 10
    touch "$WINEPREFIX/.vdz-bench-ready"
  fi
  "$wine64" "$exe" run 1000 --group wine | tr -d '\r' | collect || true
  "$(dirname "$wine64")/wineserver" -k 2>/dev/null || true
  unset WINEPREFIX
fi

section "growth"
if $quick; then sizes=(100 1000); else sizes=(100 1000 10000 100000 1000000); fi
for size in "${sizes[@]}"; do
  keys=$((size / 100)); [ "$keys" -lt 1 ] && keys=1
  per=$((size < 100 ? size : 100))
  "$registry" generate "$work/growth.reg" "$keys" "$per"
  java_run "$work/growth.reg" growth --keys "$keys" --label "$size" "${q[@]}" | collect
  "$registry" generate "$work/growth.reg" "$keys" "$per"
  VUREDEDOVUZUZIV_REGISTRY=$work/growth.reg "$registry" run "$keys" "${q[@]}" --group growth-native \
    --label "$size" --only 'getValue,writeValue(String)' | collect || true
done
rm -f "$work/growth.reg"

section "starts"
# Whole starts against the store's size: a reg query process and a JVM's first
# answer (library from the jar), stores of 10 values a key with their image.
if $quick; then start_sizes="1000 10000" start_runs=5; else start_sizes="1000 10000 100000 1000000" start_runs=21; fi
"$src/bench/start/run.sh" --build "$build" --sizes "$start_sizes" --runs "$start_runs" --modes image \
  --results "$results" >"$work/start.md"

section "threads"
cp "$work/store.reg" "$work/threads.reg"
java_run "$work/threads.reg" threads --keys 1000 "${q[@]}" | collect
VUREDEDOVUZUZIV_REGISTRY=$work/threads.reg "$registry" threads 1000 "${q[@]}" | collect || true

# Whole processes of the reg command: ROUNDS rounds of RUNS runs of the command
# after a warm-up run; one RESULT line of the median ns per run.
time_command() {
  local group=$1 name=$2 rounds=$3 runs=$4; shift 4
  local all=() r i t0
  "$@" >/dev/null 2>&1 </dev/null || true
  for ((r = 0; r < rounds; r++)); do
    t0=$(date +%s%N)
    for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1 </dev/null || true; done
    all+=($(( ($(date +%s%N) - t0) / runs )))
  done
  printf 'RESULT\t%s\t%s\t%s\t%s\n' "$group" "$name" \
    "$(printf '%s\n' "${all[@]}" | sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}')" \
    "$(IFS=,; echo "${all[*]}")"
}

section "reg command"
reg=$build/bin/reg
query=('HKCU\Software\VdzBench\Key0500' /v Text)
cp "$work/store.reg" "$work/reg.reg"
if $quick; then rounds=3 runs=5 big_keys=100; else rounds=7 runs=20 big_keys=1000; fi
VUREDEDOVUZUZIV_REGISTRY=$work/reg.reg time_command reg "query /v" "$rounds" "$runs" "$reg" query "${query[@]}" |
  collect
# The same on a store of one key, to show what loading the store costs each process.
"$registry" generate "$work/small.reg" 1 10
VUREDEDOVUZUZIV_REGISTRY=$work/small.reg time_command reg "query /v, store of 1 key" "$rounds" "$runs" \
  "$reg" query 'HKCU\Software\VdzBench\Key0000' /v Text | collect
if $quick || ! $wine || [ -z "$wine64" ] || [ ! -x "$wine64" ]; then
  note "Wine's reg query not measured$($quick && echo ' in a quick run' || echo ': no wine64 or --no-wine')."
else
  # Wine's reg on the same store, imported once into a prefix of its own; the
  # wineserver is kept running (persistent) so every run finds it warm.
  export WINEPREFIX=$build/reg-wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -f "$WINEPREFIX/.vdz-reg-ready" ]; then
    rm -rf "$WINEPREFIX"
    { "$wine64" wineboot -i && "$wineserver" -w &&
      "$wine64" reg import "$work/store.reg"; } >"$work/wine-reg-import.log" 2>&1 </dev/null &&
      touch "$WINEPREFIX/.vdz-reg-ready"
  fi
  if [ -f "$WINEPREFIX/.vdz-reg-ready" ]; then
    # The server of the setup is still there for a few seconds; -p wants its own.
    "$wineserver" -w
    "$wineserver" -p
    time_command reg "wine query /v" "$rounds" "$((runs / 4))" "$wine64" reg query "${query[@]}" | collect
    "$wineserver" -k 2>/dev/null || true
  else
    note "Wine's reg query not measured: the store's import into Wine failed (see $work/wine-reg-import.log)."
  fi
  unset WINEPREFIX
fi
# Import of a file of big_keys keys of 100 values into an empty store, then query /s over it.
values=$((big_keys * 100))
"$registry" generate "$work/big.reg" "$big_keys" 100
import_once() { rm -f "$work/imported.reg" "$work/imported.reg".*; VUREDEDOVUZUZIV_REGISTRY=$work/imported.reg "$reg" import "$work/big.reg"; }
time_command reg "import $values values" 3 1 import_once | collect
VUREDEDOVUZUZIV_REGISTRY=$work/imported.reg time_command reg "query /s $values values" 3 1 \
  "$reg" query 'HKCU\Software\VdzBench' /s | collect
meta "reg command" "bin/reg on the store of 1,000 keys; import and query /s on a generated file of $values values ($(du -k "$work/big.reg" | cut -f1) KiB)"
rm -f "$work/big.reg" "$work/imported.reg"

# Whole-store work (import, export, query /s, the store's rewrite) and wide
# keys, up to 10^6 values: a few minutes, so full runs only.
if $quick; then
  note "Bulk work and wide keys not measured in a quick run (bench/bulk/run.sh --quick measures them alone)."
elif [ ! -x "$src/bench/bulk/run.sh" ]; then
  note "Bulk work and wide keys not measured: the commit measured has no bench/bulk."
else
  section "bulk work"
  "$src/bench/bulk/run.sh" --build "$build" --results "$results"
fi

section ""
read -r busy1 total1 < <(busy)
meta "load average at end" "$(cut -d' ' -f1-3 /proc/loadavg)"
# CPU time of this run's own processes (children of this shell), against the whole machine's.
times >"$work/times1"
ours=$(( $(cpu_ms "$work/times1") - $(cpu_ms "$work/times0") ))
meta "machine busy during the run" "$(awk -v b=$((busy1 - busy0)) -v t=$((total1 - total0)) \
  -v n="$(nproc)" -v ours="$ours" -v secs="$(( $(date +%s) - start ))" \
  'BEGIN{all = t ? 100*b/t : 0; mine = secs ? 100*ours/1000/(secs*n) : 0; if (mine > all) mine = all;
         printf "%.0f%% of %d cores: this run %.0f%%, other processes %.0f%%", all, n, mine, all-mine}')"
meta "duration" "$(( $(date +%s) - start )) s"

cp "$results" "$out/results.tsv"
java -cp "$classpath" bench.Report "$results" "$out"
if [ -f "$out/growth.dat" ] && command -v gnuplot >/dev/null; then
  gnuplot -e "data='$out/growth.dat'; outdir='$out'" "$src/bench/growth.gp" 2>"$work/gnuplot.log" ||
    echo "no plot drawn: $(tail -1 "$work/gnuplot.log")" >&2
  [ -f "$out/starts.dat" ] && { gnuplot -e "data='$out/starts.dat'; outdir='$out'" "$src/bench/starts.gp" \
    2>"$work/gnuplot.log" || echo "no starts plot drawn: $(tail -1 "$work/gnuplot.log")" >&2; }
else
  note "no plot drawn (gnuplot missing or no growth data)"
fi
if [ -f "$out/bulk.dat" ] && command -v gnuplot >/dev/null; then
  gnuplot -e "bulk='$out/bulk.dat'; wide='$out/wide.dat'; outdir='$out'" "$src/bench/bulk.gp" \
    2>"$work/gnuplot.log" || echo "no bulk plot drawn: $(tail -1 "$work/gnuplot.log")" >&2
fi
echo "written: $out/README.md" >&2
