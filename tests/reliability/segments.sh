#!/usr/bin/env bash
# JVMs on fresh stores, one after another and some at once: once they have
# exited, none of the System V segments their stores used is left, and the
# machine's count (ipcs -m) is as before (printed; other users' segments may
# come and go meanwhile, so only the stores' own segments are checked).
#
# usage: segments.sh CLASSES_JAR LIBDIR [RUNS]
set -uo pipefail
jar=$1 libdir=$2 runs=${3:-6}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# JDK 24 and later warn on loading a library unless native access is granted.
flags=()
java --enable-native-access=ALL-UNNAMED -version >/dev/null 2>&1 && flags=(--enable-native-access=ALL-UNNAMED)
count() { ipcs -m | grep -c '^0x'; }
# The segment a lock file names: its id, 8 bytes in (SegmentRecord, lock_file.cpp).
segment_of() { od -An -t d8 -j 8 -N 8 "$1" | tr -d ' '; }
# Compiled once: the source launcher would compile it in each of the 18 JVMs.
javac -d "$work/classes" -cp "$jar" "$here/segments/WriteOnce.java" || exit 1
run() {
  VUREDEDOVUZUZIV_REGISTRY=$1 java "${flags[@]}" -Djava.library.path="$libdir" -cp "$jar:$work/classes" WriteOnce "$2"
}

# A JVM reaped by wait may still be detached by the kernel a moment later
# (its address space freed by a kernel worker): a segment gets 10 s to go.
gone() {
  local tries=0
  while ipcs -m -i "$1" 2>&1 | grep -q 'Segment shmid'; do  # ipcs exits 0 either way
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || return 1
    sleep 0.1
  done
}

before=$(count)
for i in $(seq "$runs"); do
  mkdir -p "$work/s$i"
  run "$work/s$i/registry.reg" "alone $i" || { echo "run $i failed"; exit 1; }
  # Two at once on one store share its segment.
  run "$work/s$i/registry.reg" "first $i" & run "$work/s$i/registry.reg" "second $i" & wait
done
after=$(count)
echo "ipcs -m segments: $before before, $after after $((runs * 3)) JVMs on $runs fresh stores"
left=0
for lock in "$work"/s*/registry.reg.lock; do
  id=$(segment_of "$lock")
  if [ -z "$id" ]; then
    echo "no segment recorded in $lock"; left=$((left + 1))
  elif ! gone "$id"; then
    echo "segment $id of $lock outlived its JVMs"; ipcs -m -i "$id"; left=$((left + 1))
  fi
done
exit $((left > 0))
