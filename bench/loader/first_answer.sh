#!/usr/bin/env bash
# A JVM's first answer: milliseconds from the first use of RegistryKey to the
# first getValue answer (wall clock, and the main thread's CPU time), the
# median of ROUNDS fresh JVMs, with the library from
# the jar (its cache already made) and with it named by -Dvurededovuzuziv.library.
# usage: bench/loader/first_answer.sh [BUILD] [ROUNDS]
set -euo pipefail
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P)
build=$(cd -- "${1:-$here/../../build}" && pwd -P)
rounds=${2:-15}
java=${JAVA:-java}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
javac -d "$work/classes" -cp "$build/lib/VureDedovuzuZiv-classes.jar" "$here/FirstAnswer.java"
cp "$here/../../tests/reg/fixture.reg" "$work/registry.reg"
export VUREDEDOVUZUZIV_REGISTRY=$work/registry.reg XDG_CACHE_HOME=$work/cache
flags=()
"$java" --enable-native-access=ALL-UNNAMED -version >/dev/null 2>&1 && flags=(--enable-native-access=ALL-UNNAMED)

median() {
  sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
measure() {
  local label=$1 i times
  shift
  "$java" "${flags[@]}" "$@" FirstAnswer >/dev/null  # warm-up; makes the cache
  times=$(for ((i = 0; i < rounds; i++)); do "$java" "${flags[@]}" "$@" FirstAnswer; done)
  printf '%-36s %7s ms wall, %7s ms CPU  (median of %d JVMs; wall: %s)\n' "$label" \
    "$(cut -d' ' -f1 <<<"$times" | median)" "$(cut -d' ' -f2 <<<"$times" | median)" "$rounds" \
    "$(cut -d' ' -f1 <<<"$times" | tr '\n' ' ')"
}
measure "library from the jar (cache made)" -cp "$build/lib/VureDedovuzuZiv.jar:$work/classes"
measure "-Dvurededovuzuziv.library" -Dvurededovuzuziv.library="$build/lib/libVureDedovuzuZiv.so" \
  -cp "$build/lib/VureDedovuzuZiv-classes.jar:$work/classes"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
