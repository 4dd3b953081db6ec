#!/usr/bin/env bash
# Machine stores made and removed one after another keep the machine's System
# V segments bounded: a store's segment is reused while it lives, and those of
# stores gone are removed once the next store makes one. Counts what is left.
#
# usage: segments.sh REG [STORES]
set -uo pipefail
reg=$1 stores=${2:-40}
[ "$(id -u)" = 0 ] || { echo "skipped: machine stores are root's"; exit 77; }
work=$(mktemp -d /tmp/vdz-segments.XXXXXX)
chmod 755 "$work"
mkdir -m 700 "$work/root"
segment_of() { od -An -t d8 -j 8 -N 8 "$1" 2>/dev/null | tr -d ' '; }
exists() { ipcs -m -i "$1" 2>&1 | grep -q 'Segment shmid'; }  # ipcs exits 0 either way
cleanup() {
  for page in "$work"/*/machine.reg.page; do
    [ -f "$page" ] && ipcrm -m "$(segment_of "$page")" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
write() {  # write FOLDER: root's reg add into the machine store in FOLDER
  env -i PATH="$PATH" HOME="$work/root" VUREDEDOVUZUZIV_REGISTRY="$work/root/registry.reg" \
    VUREDEDOVUZUZIV_MACHINE_REGISTRY="$work/$1/machine.reg" "$reg" add 'HKLM\Software\A' /v a /d b /f >/dev/null
}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

write live || fail "the first store"
live=$(segment_of "$work/live/machine.reg.page")
gone=()
for i in $(seq "$stores"); do
  write "s$i" || fail "store $i"
  gone+=("$(segment_of "$work/s$i/machine.reg.page")")
  rm -rf "${work:?}/s$i"
  write live || fail "the live store after store $i"
done
write last || fail "the last store"
left=0
for id in "${gone[@]}"; do
  exists "$id" && left=$((left + 1))
done
echo "$stores stores made and removed: $left of their segments left; the live store's segment $live"
[ "$left" = 0 ] || fail "$left segments of removed stores are left"
[ "$(segment_of "$work/live/machine.reg.page")" = "$live" ] && exists "$live" ||
  fail "the live store's segment was not kept and reused"
exit $((failures > 0))
