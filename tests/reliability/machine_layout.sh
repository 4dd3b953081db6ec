#!/usr/bin/env bash
# The machine's store with two real users: root installs into
# HKEY_LOCAL_MACHINE, uid 65534 reads it through a JVM (at once after each of
# root's writes), is refused writing it and keeps an HKEY_CURRENT_USER of its
# own; a reader cannot hold root's writes up; writers killed mid-write lose
# nothing acknowledged. Everything is on copies in a scratch folder; exits 77
# where users cannot be switched.
#
# usage: machine_layout.sh CLASSES_JAR LIBDIR REG
set -uo pipefail
jar=$1 libdir=$2 reg=$3
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" = 0 ] || { echo "skipped: needs root to switch users"; exit 77; }
command -v setpriv >/dev/null || { echo "skipped: no setpriv"; exit 77; }
as_user() { setpriv --reuid="$1" --regid="$1" --clear-groups "${@:2}"; }
as_user 65534 true 2>/dev/null || { echo "skipped: cannot switch to uid 65534"; exit 77; }

work=$(mktemp -d /tmp/vdz-layout.XXXXXX)
chmod 755 "$work"
probe_pid=""
cleanup() {
  [ -n "$probe_pid" ] && kill "$probe_pid" 2>/dev/null
  # The machine's segment outlives its processes: this one is a scratch store's.
  [ -f "$work/machine/machine.reg.page" ] &&
    ipcrm -m "$(od -An -t d8 -j 8 -N 8 "$work/machine/machine.reg.page" | tr -d ' ')" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
machine=$work/machine/machine.reg
# Every process below, whatever it is run with, stays off the real machine store.
export VUREDEDOVUZUZIV_MACHINE_REGISTRY=$machine VUREDEDOVUZUZIV_REGISTRY=$work/root/registry.reg
mkdir -m 700 "$work/user" "$work/root"
chown 65534:65534 "$work/user"
mkdir "$work/lib"
cp "$jar" "$work/classes.jar"
cp "$libdir"/libVureDedovuzuZiv.so "$work/lib/"
cp "$reg" "$work/reg"
cp "$here/layout/LayoutProbe.java" "$work/"
chmod -R a+rX "$work/lib" "$work/classes.jar" "$work/reg" "$work/LayoutProbe.java"
flags=()
java --enable-native-access=ALL-UNNAMED -version >/dev/null 2>&1 && flags=(--enable-native-access=ALL-UNNAMED)

as_root() { env VUREDEDOVUZUZIV_MACHINE_REGISTRY="$machine" VUREDEDOVUZUZIV_REGISTRY="$work/root/registry.reg" "$@"; }
as_65534() {
  as_user 65534 env HOME="$work/user" VUREDEDOVUZUZIV_MACHINE_REGISTRY="$machine" \
    VUREDEDOVUZUZIV_REGISTRY="$work/user/registry.reg" "$@"
}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() {  # expect WHAT WANTED GOT
  [ "$2" = "$3" ] || fail "$1: wanted '$2', got '$3'"
}

# Root installs.
as_root "$work/reg" add 'HKLM\Software\Vendor\App' /v InstallDir /d /opt/app /f >/dev/null ||
  fail "root's reg add HKLM"
expect "machine folder mode" "755 0" "$(stat -c '%a %u' "$work/machine")"
expect "machine file mode" "644 0" "$(stat -c '%a %u' "$machine")"
expect "machine lock file mode" "600" "$(stat -c '%a' "$machine.lock")"
grep -q 'Vendor' "$work/root/registry.reg" 2>/dev/null && fail "HKLM written into root's own store"

# The other user's JVM, one command a line.
coproc PROBE { as_65534 java "${flags[@]}" -Djava.library.path="$work/lib" -cp "$work/classes.jar" \
  "$work/LayoutProbe.java" 2>&1; }
probe_pid=$PROBE_PID
ask() {
  echo "$*" >&"${PROBE[1]}"
  answer=""
  read -r -t 60 answer <&"${PROBE[0]}" || fail "no answer to: $*"
}
ask get HKEY_LOCAL_MACHINE 'Software\Vendor\App' InstallDir; expect "user reads HKLM" /opt/app "$answer"
ask exists HKEY_LOCAL_MACHINE 'Software\Vendor\App'; expect "user: HKLM key exists" true "$answer"
ask put HKEY_LOCAL_MACHINE 'Software\Vendor\App' InstallDir /tmp/evil; expect "user's HKLM write" false "$answer"
as_65534 "$work/reg" add 'HKCU\Software\Mine' /f >/dev/null || fail "user's reg add HKCU"
ask put HKEY_CURRENT_USER 'Software\Mine' Colour blue; expect "user's HKCU write" true "$answer"
ask get HKEY_CURRENT_USER 'Software\Mine' Colour; expect "user reads HKCU" blue "$answer"
ask get HKEY_USERS 'S-1-22-1-65534\Software\Mine' Colour; expect "user's hive under HKU" blue "$answer"
expect "user's store mode" "600 65534" "$(stat -c '%a %u' "$work/user/registry.reg")"
as_user 65533 cat "$work/user/registry.reg" >/dev/null 2>&1 && fail "another user reads the user's HKCU"
grep -q 'Mine' "$machine" && fail "HKCU written into the machine's store"

before=$(sha256sum <"$machine")
out=$(as_65534 "$work/reg" add 'HKLM\Software\Vendor\App' /v InstallDir /d /tmp/evil /f 2>&1)
code=$?
expect "user's reg add HKLM exit" 1 "$code"
expect "user's reg add HKLM message" "ERROR: Access is denied." "$out"
expect "machine store untouched" "$before" "$(sha256sum <"$machine")"

# Each of root's writes is seen by the user's very next call.
for i in 1 2 3 4 5 6 7 8; do
  as_root "$work/reg" add 'HKLM\Software\Vendor\App' /v Counter /d "n$i" /f >/dev/null || fail "root's write $i"
  ask get HKEY_LOCAL_MACHINE 'Software\Vendor\App' Counter; expect "fresh read $i" "n$i" "$answer"
  [ "$answer" = "n$i" ] || as_65534 "$work/reg" check
done
as_root "$work/reg" add 'HKU\.DEFAULT\Software\Defaults' /v Lang /d en /f >/dev/null
ask get HKEY_USERS '.DEFAULT\Software\Defaults' Lang; expect "HKU\\.DEFAULT from the machine" en "$answer"

# HKEY_CLASSES_ROOT across users: the user's classes over the machine's, both listed.
{ as_root "$work/reg" add 'HKLM\Software\Classes\.vdzclass' /v Handler /d machine /f &&
  as_root "$work/reg" add 'HKLM\Software\Classes\.vdzclass\shell' /v Verb /d open /f &&
  as_root "$work/reg" add 'HKLM\Software\Classes\.vdzclass\machineonly' /f; } >/dev/null || fail "root's classes"
# (imported: reg add sets a key's default value too, and the user's shell key has none)
printf 'REGEDIT4\n\n[%s]\n"Handler"="user"\n\n[%s\\shell]\n\n[%s\\useronly]\n' \
  {,,}'HKEY_CURRENT_USER\Software\Classes\.vdzclass' >"$work/user/classes.reg"
chown 65534 "$work/user/classes.reg"
as_65534 "$work/reg" import "$work/user/classes.reg" >/dev/null 2>&1 || fail "user's classes"
ask get HKEY_CLASSES_ROOT .vdzclass Handler; expect "user's class over the machine's" user "$answer"
ask get HKEY_CLASSES_ROOT '.vdzclass\shell' Verb; expect "machine's value below the user's key" open "$answer"
ask hasValues HKEY_CLASSES_ROOT '.vdzclass\shell'; expect "merged hasValues" true "$answer"
ask hasValues HKEY_CURRENT_USER 'Software\Classes\.vdzclass\shell'; expect "user's own key hasValues" false "$answer"
ask hasSubkeys HKEY_CLASSES_ROOT '.vdzclass\shell'; expect "merged hasSubkeys of a leaf" false "$answer"
ask exists HKEY_CLASSES_ROOT '.vdzclass\machineonly'; expect "machine's subkey through HKCR" true "$answer"
ask exists HKEY_CLASSES_ROOT '.vdzclass\useronly'; expect "user's subkey through HKCR" true "$answer"
listed=$(as_65534 "$work/reg" query 'HKCR\.vdzclass' /s 2>&1)
for want in 'Handler    REG_SZ    user' 'Verb    REG_SZ    open' '.vdzclass\machineonly' '.vdzclass\useronly'; do
  grep -qF "$want" <<<"$listed" || fail "user's reg query /s of HKCR lacks '$want': $listed"
done
grep -q 'REG_SZ    machine' <<<"$listed" && fail "user's reg query /s of HKCR shows the machine's Handler: $listed"
root_view=$(printf '%s\n' 'get HKEY_CLASSES_ROOT .vdzclass Handler' 'exists HKEY_CLASSES_ROOT .vdzclass\useronly' \
  'hasValues HKEY_CLASSES_ROOT .vdzclass\shell' |
  as_root java "${flags[@]}" -Djava.library.path="$work/lib" -cp "$work/classes.jar" "$work/LayoutProbe.java" 2>&1 |
  tr '\n' ' ')
expect "root's JVM sees the machine's class alone" "machine false true " "$root_view"

# A reader cannot hold root up: the lock file is root's alone, and holding
# the page readers use blocks nobody.
as_user 65534 flock -n "$machine.lock" true 2>/dev/null && fail "uid 65534 could lock the machine's store"
as_user 65534 flock -s "$machine.page" sleep 30 &
holder=$!
sleep 0.3
timeout 10 env VUREDEDOVUZUZIV_MACHINE_REGISTRY="$machine" VUREDEDOVUZUZIV_REGISTRY="$work/root/registry.reg" \
  "$work/reg" add 'HKLM\Software\Vendor\App' /v WhileHeld /d yes /f >/dev/null || fail "root's write while a reader holds the page"
kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null

# Writers killed mid-write lose nothing acknowledged, root's and the user's.
writer='for i in $(seq 400); do "$0" add "$2\\Software\\Kills" /v "k$i" /d "v$i" /f >/dev/null && echo "$i" >>"$1"; done'
setsid bash -c "$writer" "$work/reg" "$work/acked" HKLM &
loop=$!
sleep 1.5
kill -9 -- -"$loop" 2>/dev/null; wait "$loop" 2>/dev/null
setsid setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$work/user" \
  VUREDEDOVUZUZIV_REGISTRY="$work/user/registry.reg" bash -c "$writer" "$work/reg" "$work/user/acked65534" HKCU &
loop=$!
sleep 1.5
kill -9 -- -"$loop" 2>/dev/null; wait "$loop" 2>/dev/null
lost=0
for i in $(cat "$work/acked" 2>/dev/null); do
  ask get HKEY_LOCAL_MACHINE 'Software\Kills' "k$i"; [ "$answer" = "v$i" ] || lost=$((lost + 1))
done
for i in $(cat "$work/user/acked65534" 2>/dev/null); do
  ask get HKEY_CURRENT_USER 'Software\Kills' "k$i"; [ "$answer" = "v$i" ] || lost=$((lost + 1))
done
echo "acknowledged before the kills: root $(wc -l <"$work/acked" 2>/dev/null || echo 0)," \
  "uid 65534 $(wc -l <"$work/user/acked65534" 2>/dev/null || echo 0); lost: $lost"
[ "$lost" = 0 ] || fail "$lost acknowledged writes lost"
[ -s "$work/acked" ] || fail "no write of root's was acknowledged before the kill"

[ -n "${PROBE[1]:-}" ] && exec {PROBE[1]}>&-
[ "$failures" = 0 ] && echo "machine layout: all checks passed"
exit $((failures > 0))
