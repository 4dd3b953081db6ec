#!/usr/bin/env bash
# Whole-store work against the store's size, each beside its floor measured in
# the same run on the same machine:
#   - `reg import` of a generated file (keys of 10 values) into a fresh store,
#     beside a copy of the file with fdatasync;
#   - `reg export` of the whole branch, beside the UTF-8 → UTF-16LE conversion
#     of the same text into a file; `reg query KEY /s` to /dev/null, beside
#     that conversion to /dev/null;
#   - one writeValue that makes the store rewrite itself (worst, median);
#   - wide keys: one key of N empty subkeys, `reg query` of one child with the
#     image written, and the first load (parse, image write), beside the same
#     query on a store of one subkey; and at the widest, the bytes each key
#     takes loaded (parsed, and from the image).
# Times are wall clock, medians of the runs; peak RSS is the highest of the
# runs, from wait4's rusage of the child forked by vdz_bench_bulk (a 2 MB
# process, so nothing of a shell's or an interpreter's size is counted).
#
#   bench/bulk/run.sh [--quick] [--build DIR] [--results FILE] [--out DIR] [--note TEXT]
#
# --quick: 10^4 and 10^5 values, keys up to 10^4 wide, in well under a
# minute; otherwise 10^4 to 10^6 values and keys up to 10^6 wide (a few
# minutes). DIR (default build-bench) holds bin/reg and the bench helpers,
# built when missing. RESULT lines (group "bulk") are appended to FILE
# (default DIR/bulk-run/bulk.tsv); with --out, bench.Report writes
# OUT/bulk.md and its plots from them (and the file goes to OUT/bulk.tsv).
# --note: a line for the page, e.g. what else ran on the machine meanwhile.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-bench quick=false results= out= note=
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=true ;;
    --build) build=$(realpath -m "$2"); shift ;;
    --results) results=$(realpath -m "$2"); shift ;;
    --out) out=$(realpath -m "$2"); shift ;;
    --note) note=$2; shift ;;
    -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
targets=(vdz_reg vdz_bench_registry vdz_bench_bulk)
[ -n "$out" ] && targets+=(vdz_bench_jar)
if [ ! -x "$build/bin/reg" ] || [ ! -x "$build/bench/bulk/vdz_bench_bulk" ] ||
   { [ -n "$out" ] && [ ! -f "$build/bench/lib/vdz-bench.jar" ]; }; then
  [ -f "$build/CMakeCache.txt" ] ||
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVDZ_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target "${targets[@]}" >"$build/bulk-build.log" 2>&1 ||
    { cat "$build/bulk-build.log"; exit 1; }
fi
reg=$build/bin/reg
bulk=$build/bench/bulk/vdz_bench_bulk
generate=$build/bench/native/vdz_bench_registry
work=$build/bulk-run
rm -rf "$work" && mkdir -p "$work"
[ -n "$results" ] || results=$work/bulk.tsv
touch "$results"

if $quick; then
  sizes="10000 100000" widths="1000 10000" runs=3 child_runs=5 compact_size=100000 rewrites=3
else
  sizes="10000 100000 1000000" widths="1000 10000 100000 1000000" runs=3 child_runs=11 compact_size=1000000 rewrites=5
fi

result() { printf 'RESULT\tbulk\t%s\t%s\n' "$1" "$2" >>"$results"; }
meta() { printf 'META\tbulk: %s\t%s\n' "$1" "$2" >>"$results"; }
busy() { awk '/^cpu /{print $2+$3+$4+$7+$8, $2+$3+$4+$5+$6+$7+$8}' /proc/stat; }
# CPU ms of this shell's finished children (`times` in this shell, not a subshell).
cpu_ms() { awk 'NR==2{s=0; for(i=1;i<=NF;i++){split($i,p,"m"); s+=p[1]*60+p[2]} printf "%d", s*1000}' "$1"; }
bytes() { stat -c %s "$1" 2>/dev/null || echo 0; }
nothing() { :; }

# timed NAME SETUP OUT CMD...: $n runs of CMD (SETUP before each, untimed),
# stdout to OUT; RESULT lines of the median wall and CPU (user + system) ns
# and the highest peak RSS (KB).
n=$runs
timed() {
  local name=$1 setup=$2 to=$3 walls=() cpus=() peak=0 i w m c u; shift 3
  for ((i = 0; i < n; i++)); do
    $setup
    read -r w m c u < <("$bulk" spawn "$to" "$@") || { w=0 m=0 c="?" u=0; }
    if [ "$c" != 0 ]; then
      printf 'FAILED\tbulk\t%s\texit status %s of %s\n' "$name" "$c" "$*" >>"$results"
      echo "failed: $name (exit status $c of $*)" >&2
      return 0
    fi
    walls+=("$w") cpus+=("$u")
    [ "$m" -gt "$peak" ] && peak=$m
  done
  result "$name" "$(median "${walls[@]}")"
  result "${name/@/ CPU@}" "$(median "${cpus[@]}")"
  result "${name/@/ RSS KB@}" "$peak"
  printf '  %-24s %9.1f ms, CPU %9.1f ms, %8d KB\n' "$name" "$(median "${walls[@]}")e-6" \
    "$(median "${cpus[@]}")e-6" "$peak" >&2
}
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }

meta "run" "$(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?'), $($quick && echo quick || echo full) run, $(nproc) cores"
meta "load average at start" "$(cut -d' ' -f1-3 /proc/loadavg)"
[ -n "$note" ] && meta "note" "$note"
read -r busy0 total0 < <(busy)
times >"$work/times0"
start=$(date +%s%3N)

store=$work/store.reg
fresh() { rm -f "$store" "$store".*; }
export VUREDEDOVUZUZIV_REGISTRY=$store
for size in $sizes; do
  echo "bulk work at $size values" >&2
  input=$work/in$size.reg
  "$generate" generate "$input" $((size / 10)) 10
  result "input bytes@$size" "$(bytes "$input")"
  rm_copy() { rm -f "$work/copy.reg"; }
  timed "import@$size" fresh /dev/null "$reg" import "$input"
  timed "import floor@$size" rm_copy /dev/null "$bulk" copy "$input" "$work/copy.reg"
  result "store bytes@$size" "$(bytes "$store")"
  result "image bytes@$size" "$(bytes "$store.image")"
  rm_export() { rm -f "$work/export.reg"; }
  timed "export@$size" rm_export /dev/null "$reg" export 'HKCU\Software\VdzBench' "$work/export.reg" /y
  result "export bytes@$size" "$(bytes "$work/export.reg")"
  timed "export floor@$size" rm_export /dev/null "$bulk" utf16 "$input" "$work/export.reg"
  rm -f "$work/export.reg" "$work/copy.reg"
  timed "query /s@$size" nothing /dev/null "$reg" query 'HKCU\Software\VdzBench' /s
  timed "query /s floor@$size" nothing /dev/null "$bulk" utf16 "$input" /dev/null
  if [ "$size" = "$compact_size" ]; then
    echo "the store's rewrite at $size values" >&2
    "$bulk" compact "$store" "$rewrites" | tee -a "$results" | awk -F'\t' '{printf "  %-28s %s\n", $3, $4}' >&2
  fi
  rm -f "$input"
done
fresh

# Wide keys: one child of {k1}..{kN}, the middle one; N=1 is the process floor.
for width in 1 $widths; do
  echo "a key of $width subkeys" >&2
  text=$work/wide.reg
  "$bulk" wide "$text" "$width"
  child="HKCU\\Software\\Classes\\CLSID\\{k$(( (width + 1) / 2 ))}"
  result "wide text bytes@$width" "$(bytes "$text")"
  first_load() { fresh; cp "$text" "$store"; }
  timed "wide first load@$width" first_load /dev/null "$reg" query "$child"
  result "wide image bytes@$width" "$(bytes "$store.image")"
  "$reg" query "$child" >/dev/null
  n=$child_runs
  timed "wide child@$width" nothing /dev/null "$reg" query "$child"
  n=$runs
  if [ "$width" = "${widths##* }" ]; then
    echo "memory per key, a key of $width subkeys" >&2
    "$bulk" keys "$store" "$width" | tee -a "$results" | awk -F'\t' '{printf "  %-40s %s\n", $3, $4}' >&2
  fi
done
fresh
rm -f "$text"

read -r busy1 total1 < <(busy)
times >"$work/times1"
ms=$(( $(date +%s%3N) - start ))
meta "load average at end" "$(cut -d' ' -f1-3 /proc/loadavg)"
meta "machine busy meanwhile" "$(awk -v b=$((busy1 - busy0)) -v t=$((total1 - total0)) -v n="$(nproc)" \
  -v ours=$(( $(cpu_ms "$work/times1") - $(cpu_ms "$work/times0") )) -v ms="$ms" \
  'BEGIN{all = t ? 100*b/t : 0; mine = ms ? 100*ours/(ms*n) : 0; if (mine > all) mine = all;
         printf "%.0f%% of %d cores: this run %.0f%%, other processes %.0f%%", all, n, mine, all-mine}')"
meta "duration" "$((ms / 1000)) s"

if [ -n "$out" ]; then
  mkdir -p "$out"
  [ "$results" = "$work/bulk.tsv" ] && cp "$results" "$out/bulk.tsv"
  java -cp "$build/lib/VureDedovuzuZiv-classes.jar:$build/bench/lib/vdz-bench.jar" bench.Report --bulk "$results" "$out"
  if command -v gnuplot >/dev/null && [ -f "$out/bulk.dat" ]; then
    gnuplot -e "bulk='$out/bulk.dat'; wide='$out/wide.dat'; outdir='$out'" "$root/bench/bulk.gp" \
      2>"$work/gnuplot.log" || echo "no bulk plot drawn: $(tail -1 "$work/gnuplot.log")" >&2
  fi
  echo "written: $out/bulk.md" >&2
fi
