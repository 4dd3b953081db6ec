#!/bin/bash
# run_x86.sh SHIM COMMAND [ARGS...]
# Runs COMMAND, which starts 32-bit Wine programs, where 32-bit Wine can run:
#  - natively, where the kernel runs 32-bit code;
#  - else through qemu-i386-static and a binfmt_misc entry, only when allowed
#    (CI=true or VDZ_X86_QEMU=1): the entry is machine-wide, so it is enabled
#    for this run only and put back as it was on exit, failing or not. Runs at
#    once share it; the last one out restores it. SHIM is the preload library
#    for qemu, with $LIB in its path. VDZ_X86_QEMU=force takes this route even
#    where the native one works (to try it there).
# Where neither works it prints "SKIPPED: <why>" and exits 77.
set -u
shim=$1
shift
wine32=/usr/lib/wine/wine
qemu=/usr/bin/qemu-i386-static
binfmt=/proc/sys/fs/binfmt_misc
entry=$binfmt/qemu-i386
lockdir=/run/lock
[ -d "$lockdir" ] || lockdir=/tmp
lock=${VDZ_X86_LOCK:-$lockdir/vdz-qemu-i386}
# A run left past this is ended from here, so that the trap still restores the
# entry (ctest's own timeout would kill this script outright).
limit=${VDZ_X86_TIMEOUT:-540}

skip() {
  echo "SKIPPED: $*"
  exit 77
}

entry_state() {
  if [ ! -e "$entry" ]; then
    echo absent
  elif head -n1 "$entry" | grep -qx enabled; then
    echo enabled
  else
    echo disabled
  fi
}

# The state file holds what the first run found ("mounted=yes|no entry=...")
# and then one line per run using the entry (its pid).
users_alive() {
  local pid
  tail -n +2 "$lock.state" 2>/dev/null | while read -r pid; do
    [ "$pid" != "$$" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
  done
}

# Magic and mask of a 32-bit x86 ELF executable or shared object.
register_entry() {
  printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$qemu"':F' \
    >"$binfmt/register"
}

acquire() {
  exec 9>"$lock"
  flock 9
  local alive
  alive=$(users_alive)
  if [ ! -s "$lock.state" ]; then
    local mounted=no
    if [ ! -e "$binfmt/register" ]; then
      mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || { flock -u 9; return 1; }
      mounted=yes
    fi
    echo "mounted=$mounted entry=$(entry_state)" >"$lock.state"
  fi
  { head -n1 "$lock.state"; [ -n "$alive" ] && echo "$alive"; echo $$; } >"$lock.state.new"
  mv "$lock.state.new" "$lock.state"
  [ -e "$entry" ] || register_entry
  local ok=0
  { [ -e "$entry" ] && echo 1 >"$entry"; } || ok=1
  flock -u 9
  return $ok
}

release() {
  flock 9
  local alive
  alive=$(users_alive)
  if [ -n "$alive" ]; then
    { head -n1 "$lock.state"; echo "$alive"; } >"$lock.state.new"
    mv "$lock.state.new" "$lock.state"
  else
    local found
    found=$(head -n1 "$lock.state" 2>/dev/null)
    case "$found" in
      *entry=absent) [ -e "$entry" ] && echo -1 >"$entry" ;;
      *entry=disabled) [ -e "$entry" ] && echo 0 >"$entry" ;;
    esac
    case "$found" in
      mounted=yes*) umount "$binfmt" 2>/dev/null ;;
    esac
    rm -f "$lock.state"
  fi
  flock -u 9
}

[ -x "$wine32" ] || skip "no 32-bit Wine ($wine32; Debian's wine32:i386)"

# Natively: only a test worth trusting while no qemu entry is on.
if [ "${VDZ_X86_QEMU:-}" != force ] && [ "$(entry_state)" != enabled ] &&
  "$wine32" --version >/dev/null 2>&1; then
  timeout -k 10 "$limit" "$@"
  exit $?
fi

case "${CI:-}/${VDZ_X86_QEMU:-}" in
  true/* | */1 | */force) ;;
  *) skip "this kernel runs no 32-bit code; the qemu route changes machine-wide state (a binfmt_misc entry): set VDZ_X86_QEMU=1 to take it" ;;
esac
[ -x "$qemu" ] || skip "no $qemu (Debian's qemu-user-static)"
[ "$(id -u)" -eq 0 ] || skip "the qemu route needs root to set the binfmt_misc entry"
command -v flock >/dev/null || skip "no flock (util-linux)"

i386_shim=${shim//\$LIB/lib/i386-linux-gnu}
[ -e "$i386_shim" ] || { echo "the preload library $i386_shim is not built"; exit 1; }

trap release EXIT
trap 'exit 130' INT TERM HUP
acquire || skip "cannot enable the binfmt_misc entry for qemu-i386"
"$wine32" --version >/dev/null 2>&1 || { echo "32-bit Wine does not start under qemu"; exit 1; }

export LD_PRELOAD="$shim${LD_PRELOAD:+ $LD_PRELOAD}"
# What hangs or crashes under qemu and only costs time; with the crash
# debugger off a crash ends the program instead of hanging it.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winedevice.exe,plugplay.exe,svchost.exe,explorer.exe=d"
timeout -k 10 "$limit" "$@"
