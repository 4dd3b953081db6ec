#!/usr/bin/env bash
# A store too big for the process's memory limit, loaded in a child under
# `ulimit -v`: refused, and what is said names the file, its size, the limit
# and what a user can do; by the probe (the library's own notice and
# lastError) and by reg. The same file under a roomy cap loads.
#
# usage: out_of_memory.sh PROBE REG
set -uo pipefail
probe=$1
reg=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
small=$work/small.reg
big=$work/big.reg
printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\a]\n"v"=dword:00000001\n' >"$small"
# 11 MB of text, a tree of tens of MB.
{ printf 'REGEDIT4\n\n'; seq 1 200000 | sed 's/.*/[HKEY_CURRENT_USER\\Software\\k&]\n"v"=dword:00000001/'; } >"$big"
mb=$((($(stat -c %s "$big") + 1048575) / 1048576))
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# capped KB CMD...: CMD in a child whose address space is capped.
capped() {
  local kb=$1
  shift
  (ulimit -v "$kb" && exec "$@")
}

# The smallest cap, in 4 MB steps, under which CMD... succeeds: what the
# program takes without a store worth the name.
floor_of() {
  local kb
  for ((kb = 8192; kb <= 1048576; kb += 4096)); do
    if capped "$kb" "$@" >/dev/null 2>&1; then
      echo "$kb"
      return 0
    fi
  done
  return 1
}

expect_told() {  # WHO TEXT: the refusal names the file and says what to do
  local who=$1 text=$2 part
  for part in "$big: out of memory loading the file ($mb MB" "address space is limited to" "ulimit -v" \
    "reg export"; do
    grep -qF -- "$part" <<<"$text" || fail "$who: no \"$part\" in: $text"
  done
}

base=$(floor_of "$probe" load "$small") || fail "the probe does not load a small store under 1 GB"
if [ -n "${base:-}" ]; then
  cap=$((base + 16384))
  output=$(capped "$cap" "$probe" load "$big" 2>"$work/stderr")
  status=$?
  [ "$status" -eq 1 ] || fail "probe under $cap kB: exit $status, not refused: $output"
  expect_told "probe's lastError" "$(grep '^refused: ' <<<"$output")"
  grep -qF "VureDedovuzuZiv: registry file $big cannot be loaded: out of memory" "$work/stderr" ||
    fail "no notice naming the file on standard error: $(cat "$work/stderr")"
  output=$(capped $((base + 1048576)) "$probe" load "$big" 2>&1)
  grep -q '^loaded$' <<<"$output" || fail "probe under 1 GB more: $output"
fi

rm -f "$big".*  # the image the roomy load left: reg must parse the text
export VUREDEDOVUZUZIV_REGISTRY=$small
base=$(floor_of "$reg" query 'HKCU\Software\a') || fail "reg does not query a small store under 1 GB"
if [ -n "${base:-}" ]; then
  export VUREDEDOVUZUZIV_REGISTRY=$big
  output=$(capped $((base + 16384)) "$reg" query 'HKCU\Software\k1' 2>&1)
  status=$?
  [ "$status" -ne 0 ] || fail "reg under $((base + 16384)) kB: succeeded: $output"
  expect_told reg "$output"
fi
echo "out of memory: $failures failed"
[ "$failures" -eq 0 ]
