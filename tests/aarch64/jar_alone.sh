#!/usr/bin/env bash
# The jar alone on an aarch64 JVM: the loader must pick, extract and load the
# jar's linux-aarch64 library, and the probe must read and write through it.
# usage: jar_alone.sh JAVA JAR PROBE FIXTURE
set -euo pipefail
java=$1 jar=$2 probe=$3 fixture=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$fixture" "$work/registry.reg"
expected=$'Text (REG_SZ) = "Hello"\ntrue Written (REG_DWORD) = 7 (0x00000007)'
out=$(VUREDEDOVUZUZIV_REGISTRY=$work/registry.reg XDG_CACHE_HOME=$work/cache \
  "$java" -cp "$jar" "$probe" 2>"$work/stderr") || true
cached=$(find "$work/cache" -name '*.so' 2>/dev/null)
want=$(unzip -p "$jar" native/SHA256SUMS | awk '$2 == "linux-aarch64/libVureDedovuzuZiv.so" { print $1 }')
if [ "$out" != "$expected" ] || [ -s "$work/stderr" ] || [ -z "$cached" ] \
    || [ "$(sha256sum <"$cached" | cut -d' ' -f1)" != "$want" ]; then
  echo "printed:"; echo "$out"; echo "--- stderr"; cat "$work/stderr"; echo "--- cached: $cached (want $want)"
  exit 1
fi
echo "the jar's linux-aarch64 library ($want) loaded from $cached"
