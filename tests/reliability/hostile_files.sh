#!/usr/bin/env bash
# Hostile .reg files, made here at run time, loaded as the store by the C++
# probe in a child whose address space is capped: each must be refused with an
# error naming the file, a line and a column, or (where the content is merely
# big and legal) loaded; never a crash, and never more memory than the cap.
#
# usage: hostile_files.sh PROBE [quick|full] [CASE...]
#   full: bigger counts, for the soak; CASE...: only those (default: all)
set -uo pipefail
probe=$1
size=${2:-quick}
shift $(($# < 2 ? $# : 2))
only=" $* "
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cap_mb=1024
if [ "$size" = full ]; then counts=2000000; else counts=300000; fi
header='REGEDIT4\n\n[HKEY_CURRENT_USER\\Software]\n'
failures=0

repeat() { head -c "$2" /dev/zero | tr '\0' "$1"; }

make_case() {
  local name=$1 file=$work/$1.reg
  case $name in
    deep_nesting)        { printf "$header[HKEY_CURRENT_USER"; printf '\\k%.0s' $(seq 10000); printf ']\n'; } ;;
    long_key_name)       { printf "$header[HKEY_CURRENT_USER\\\\"; repeat k 100000; printf ']\n'; } ;;
    long_value_name)     { printf "$header\""; repeat n 1000000; printf '"="x"\n'; } ;;
    line_of_200_mb)      { printf "$header\"A\"=\""; repeat a 200000000; printf '"\n'; } ;;
    line_of_1252_text)   { printf "$header\"A\"=\""; repeat '\377' 200000000; printf '"\n'; } ;;
    endless_hex_dword)   { printf "$header\"D\"=dword:"; repeat f 50000000; printf '\n'; } ;;
    many_continuations)  { printf "$header\"B\"=hex:\\\\\n"; yes '  \' | head -n "$((counts * 10))"; printf '  00\n'; } ;;
    many_keys)           { printf "$header"; seq 1 "$counts" | sed 's/.*/[HKEY_CURRENT_USER\\Software\\k&]/'; } ;;
    many_values)         { printf "$header"; seq 1 "$counts" | sed 's/.*/"v&"=dword:1/'; } ;;
    many_comments)       { printf "$header"; yes '; a comment line, kept for the next rewrite up to a cap' | head -n "$((counts * 2))"; } ;;
    unterminated_string) { printf "$header\"S\"=\""; repeat x 10000000; } ;;
    file_of_3_gb)        { printf "$header"; } ;;
  esac >"$file"
  # Sparse: no disk is spent, but the file claims 3 GB.
  [ "$name" = file_of_3_gb ] && truncate -s 3G "$file"
  echo "$file"
}

# check NAME EXPECTED [PEAK_KB]: refused (naming the file, a line and a column;
# the store may then answer from its other lines, the probe's exit code 3),
# refused-whole (naming the file; a file refused as a whole has no line), or either
# (refused or loaded); PEAK_KB bounds the resident memory it may take on the way.
check() {
  local name=$1 expected=$2 peak_bound=${3:-} file output status line column
  [ "$only" = "  " ] || [[ "$only" == *" $name "* ]] || return 0
  file=$(make_case "$name")
  output=$( (ulimit -v $((cap_mb * 1024)); exec timeout 120 "$probe" load "$file") 2>"$work/stderr")
  status=$?
  local verdict=ok
  if [ "$status" -ge 124 ]; then
    verdict="crashed or hung (exit $status)"
  elif [ "$status" -eq 1 ] || { [ "$status" -eq 3 ] && [ "$expected" = refused ]; }; then
    read -r line column < <(sed -n 's/^line \([0-9]*\) column \([0-9]*\)$/\1 \2/p' <<<"$output")
    if [ "$expected" = refused-whole ]; then
      grep -q "^refused: $file:" <<<"$output" || verdict="refused without naming the file"
    elif ! grep -q "^refused: $file:[0-9]*:[0-9]*: ." <<<"$output" || [ "${line:-0}" -lt 1 ] || [ "${column:-0}" -lt 1 ]; then
      verdict="refused without the file, a line and a column"
    fi
  elif [ "$status" -eq 0 ]; then
    [ "$expected" = either ] || verdict="loaded, but should be refused"
  else
    verdict="failed oddly (exit $status)"
  fi
  local rss shown
  rss=$(sed -n 's/^peak_rss_kb //p' <<<"$output")
  if [ "$verdict" = ok ] && [ -n "$peak_bound" ] && [ "${rss:-0}" -gt "$peak_bound" ]; then
    verdict="took more than $peak_bound kB to refuse"
  fi
  shown=$( { printf '%s\n' "$output"; grep -v '^open status' "$work/stderr"; } | grep -v '^$' | head -n1 | cut -c1-110)
  shown=${shown//$work\//}
  printf 'hostile %-20s %10s bytes  %s  peak %s kB  %s\n' "$name" "$(stat -c %s "$file")" "$shown" "${rss:-?}" "$verdict"
  [ "$verdict" = ok ] || failures=$((failures + 1))
  rm -f "$file"
}

check deep_nesting refused
check long_key_name refused
check long_value_name refused
check endless_hex_dword refused
check unterminated_string refused
check line_of_200_mb refused
# Not UTF-8: read again as Windows-1252, and refused all the same.
check line_of_1252_text refused
# Garbage from its third line on: refused early, not once the cap is hit.
check file_of_3_gb refused-whole 262144
check many_continuations either
check many_keys either
check many_values either
# Comments are kept for rewrites, but only up to a cap.
check many_comments either 65536
echo "hostile files: $failures failed (address space capped at $cap_mb MB)"
[ "$failures" -eq 0 ]
