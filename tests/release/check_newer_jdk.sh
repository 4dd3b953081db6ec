#!/usr/bin/env bash
# The jar on a JDK 24 or later, which restricts loading native libraries: with
# the flag the README gives, the program runs and the JVM prints nothing, on the
# class path and on the module path (even under --illegal-native-access=deny);
# without it, the JVM warns (so the check above would see a missing flag).
# usage: check_newer_jdk.sh JAVA JAR MODULE PROBE FIXTURE
set -euo pipefail
java=$1 jar=$2 module=$3 probe=$4 fixture=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
expected=$'Text (REG_SZ) = "Hello"\ntrue Written (REG_DWORD) = 7 (0x00000007)'
status=0

# Runs the probe; prints its stdout, leaves its stderr in $work/stderr.
probe() {
  cp "$fixture" "$work/registry.reg"
  VUREDEDOVUZUZIV_REGISTRY=$work/registry.reg XDG_CACHE_HOME=$work/cache \
    "$java" "$@" "$probe" 2>"$work/stderr" || true
}
quiet() {
  local what=$1 out
  shift
  out=$(probe "$@")
  if [ "$out" != "$expected" ] || [ -s "$work/stderr" ]; then
    echo "$what: printed"; echo "$out"; echo "--- stderr"; cat "$work/stderr"
    status=1
  else
    echo "$what: ok, nothing on stderr"
  fi
}

quiet "class path" --enable-native-access=ALL-UNNAMED -cp "$jar"
quiet "class path, deny" --illegal-native-access=deny --enable-native-access=ALL-UNNAMED -cp "$jar"
quiet "module path, deny" --illegal-native-access=deny --enable-native-access="$module" \
  --module-path "$jar" --add-modules "$module"
probe -cp "$jar" >/dev/null
if grep -q 'WARNING: A restricted method' "$work/stderr"; then
  echo "without the flag: warned, as expected"
else
  echo "without the flag: no warning; this JVM does not restrict native access?"
  cat "$work/stderr"
  status=1
fi
exit "$status"
