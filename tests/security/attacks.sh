#!/usr/bin/env bash
# An unprivileged user (uid 65534) against root running `reg` with that
# user's environment (su without -, sudo -E, a cron job keeping HOME): each
# attack is done as a user would do it and shown refused or harmless. Root
# writing the user's store keeps working, and leaves everything the user's.
# Exits 77 where users cannot be switched.
#
# usage: attacks.sh REG
set -uo pipefail
reg=$1
[ "$(id -u)" = 0 ] || { echo "skipped: needs root to act for another user"; exit 77; }
command -v setpriv >/dev/null || { echo "skipped: no setpriv"; exit 77; }
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
as_user true 2>/dev/null || { echo "skipped: cannot switch to uid 65534"; exit 77; }

work=$(mktemp -d /tmp/vdz-attacks.XXXXXX)
chmod 755 "$work"
cleanup() {
  [ -n "${holder:-}" ] && kill "$holder" 2>/dev/null
  # Root's scratch machine stores keep their segments past their processes.
  for page in "$work"/root/*.page; do
    [ -f "$page" ] && ipcrm -m "$(od -An -t d8 -j 8 -N 8 "$page" | tr -d ' ')" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
cp "$reg" "$work/reg"
chmod 755 "$work/reg"
user=$work/user        # uid 65534's home
rootonly=$work/rootonly  # a folder only root may enter
mkdir -m 755 "$user"
chown 65534:65534 "$user"
mkdir -m 700 "$rootonly" "$work/root"
data=$user/data/VureDedovuzuZiv

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() {  # expect WHAT WANTED GOT
  [ "$2" = "$3" ] || fail "$1: wanted '$2', got '$3'"
}
# Root with the user's environment; its own machine store, so that nothing
# here touches the real one.
as_root_for_user() {
  timeout 20 env -i PATH="$PATH" HOME="$user" XDG_DATA_HOME="$user/data" \
    VUREDEDOVUZUZIV_MACHINE_REGISTRY="$work/root/machine.reg" "$@"
}
cron_line() { as_root_for_user "$work/reg" add 'HKCU\Software\A' /v '* * * * * root /x #' /d x /f; }
fresh_data() { rm -rf "$user/data"; as_user mkdir -p "$data"; }

# 1. The user's store a link into a root-only folder: root writes nothing there.
fresh_data
as_user ln -s "$rootonly/evil" "$data/registry.reg"
cron_line >/dev/null 2>&1 && fail "root wrote a store linked into a root-only folder"
for made in evil evil.lock evil.image; do
  [ -e "$rootonly/$made" ] && fail "root made $rootonly/$made through the user's link"
done
# An empty root file there is not replaced; a .reg file there gets no block.
: >"$rootonly/evil"
before=$(stat -c %i "$rootonly/evil")
cron_line >/dev/null 2>&1 && fail "root wrote through the link to an empty root file"
expect "the empty root file (inode, size)" "$before 0" "$(stat -c '%i %s' "$rootonly/evil")"
printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Root]\n' >"$rootonly/evil"
cron_line >/dev/null 2>&1 && fail "root wrote through the link to a root .reg file"
expect "the root .reg file" "$(printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Root]')" "$(cat "$rootonly/evil")"
rm -f "$rootonly/evil"

# 2. The store's folder swapped for a link to a root folder (what a user
# watching with inotify does between root's mkdir and chown): nothing of
# root's changes hands, nothing is made there.
rm -rf "$user/data"
as_user mkdir -p "$user/data"
as_user ln -s "$rootonly" "$data"
cron_line >/dev/null 2>&1 && fail "root wrote through a folder link into a root-only folder"
expect "the root-only folder" "0 700" "$(stat -c '%u %a' "$rootonly")"
[ -n "$(ls -A "$rootonly")" ] && fail "root made files in the root-only folder: $(ls -A "$rootonly")"

# 3. What root may do with the user's store: write it, as the user.
rm -rf "$user/data"
as_user mkdir -p "$user/data"
cron_line >/dev/null || fail "root could not write the user's own store"
for made in "$data" "$data/registry.reg" "$data/registry.reg.lock"; do
  expect "owner of $made" "65534" "$(stat -c %u "$made" 2>/dev/null)"
done
expect "the lock file's mode" "600" "$(stat -c %a "$data/registry.reg.lock")"
# ... and a store the user reaches through a link of theirs.
as_user mkdir "$user/elsewhere"
as_user mv "$data/registry.reg" "$user/elsewhere/real.reg"
as_user ln -s "$user/elsewhere/real.reg" "$data/registry.reg"
cron_line >/dev/null || fail "root could not write the user's store through the user's own link"
[ -L "$data/registry.reg" ] || fail "the user's link was replaced"

# 4. The environment choosing root's stores: a file or folder of the user's
# is refused, with the variable named, and never written or locked.
printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Evil]\n"v"="1"\n' >"$user/evil.reg"
chown 65534:65534 "$user/evil.reg"
as_user mkdir -p "$user/m"
before=$(cat "$user/evil.reg")
# Root's own fresh store beside the one named, so that no write reaches the real machine store.
declare -A other=([VUREDEDOVUZUZIV_REGISTRY]=VUREDEDOVUZUZIV_MACHINE_REGISTRY
  [VUREDEDOVUZUZIV_MACHINE_REGISTRY]=VUREDEDOVUZUZIV_REGISTRY)
n=0
for variable in VUREDEDOVUZUZIV_REGISTRY VUREDEDOVUZUZIV_MACHINE_REGISTRY; do
  for path in "$user/evil.reg" "$user/m/machine.reg"; do
    n=$((n + 1))
    named=(env -i PATH="$PATH" HOME="$work/root" "$variable=$path" "${other[$variable]}=$work/root/$n.reg")
    out=$(timeout 20 "${named[@]}" "$work/reg" query 'HKLM\Software\Evil' 2>&1) &&
      fail "root read HKLM from $path named by $variable: $out"
    timeout 20 "${named[@]}" "$work/reg" add 'HKCU\Software\Evil' /v w /d x /f >/dev/null 2>&1
    timeout 20 "${named[@]}" "$work/reg" add 'HKLM\Software\Evil' /v w /d x /f >/dev/null 2>&1
  done
done
# Named alone, the user's file would hold every root: HKLM is still not read from it.
out=$(timeout 20 env -i PATH="$PATH" HOME="$work/root" VUREDEDOVUZUZIV_REGISTRY="$user/evil.reg" \
  "$work/reg" query 'HKLM\Software\Evil' 2>&1) && fail "root read HKLM from the user's file named alone: $out"
expect "the user's file" "$before" "$(cat "$user/evil.reg")"
ls "$user" "$user/m" | grep -q -e '\.lock' -e '\.page' -e '\.image' -e 'machine.reg' &&
  fail "root made files in the user's folders: $(ls "$user" "$user/m")"

# A set-id copy of reg ignores the variables: no root file where they point.
cp "$work/reg" "$work/reg-setuid"
chmod 4755 "$work/reg-setuid"
as_user env HOME="$user" VUREDEDOVUZUZIV_REGISTRY="$work/root/setid.reg" \
  VUREDEDOVUZUZIV_MACHINE_REGISTRY="$work/root/setid-machine.reg" \
  "$work/reg-setuid" add 'HKCU\Software\A' /v a /d b /f >/dev/null 2>&1
for made in setid.reg setid.reg.lock setid-machine.reg.lock setid-machine.reg.page; do
  [ -e "$work/root/$made" ] && fail "a set-id reg made $work/root/$made where the environment said"
done

# 5. A FIFO for the machine's store, and a lock file the user holds, in a
# folder the user controls: root's reg ends at once, refused.
as_user mkfifo "$user/m/machine.reg"
as_user mkdir -p "$user/h"
as_user touch "$user/h/machine.reg.lock"
# flock -o: the lock goes with flock itself, killed below; the sleep holds no lock.
as_user flock -o "$user/h/machine.reg.lock" sleep 30 >/dev/null 2>&1 &
holder=$!
sleep 0.3
for path in "$user/m/machine.reg" "$user/h/machine.reg"; do
  for command in "query HKLM\\Software" "add HKLM\\Software\\B /v a /d b /f"; do
    # shellcheck disable=SC2086
    timeout 10 env -i PATH="$PATH" HOME="$work/root" VUREDEDOVUZUZIV_MACHINE_REGISTRY="$path" \
      "$work/reg" $command >/dev/null 2>&1
    [ $? = 124 ] && fail "root's reg $command hung on $path"
  done
done
kill "$holder" 2>/dev/null
holder=""

# 6. A store the user keeps readable by all: its lock file stays the user's
# alone, so no other user can hold the store up.
rm -rf "$user/data"
as_user mkdir -p "$data"
as_user sh -c "umask 022; printf 'REGEDIT4\n' >'$data/registry.reg'"
as_user env HOME="$user" XDG_DATA_HOME="$user/data" "$work/reg" add 'HKCU\Software\A' /v a /d b /f >/dev/null ||
  fail "the user could not write their own store"
expect "the lock file of a 0644 store" "600 65534" "$(stat -c '%a %u' "$data/registry.reg.lock")"
# A lock file another user made there first is not used.
rm -f "$data/registry.reg.lock"
touch "$data/registry.reg.lock"
as_user env HOME="$user" XDG_DATA_HOME="$user/data" "$work/reg" add 'HKCU\Software\A' /v a /d c /f >/dev/null 2>&1 &&
  fail "the user wrote under a lock file someone else made"

exit $((failures > 0))
