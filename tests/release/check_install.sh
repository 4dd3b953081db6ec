#!/usr/bin/env bash
# Installs the build under a scratch prefix, checks the layout, and runs a
# program on the installed jars the two ways a user would: the jar alone, and
# the class-only jar with the installed library on java.library.path.
# usage: check_install.sh CMAKE BUILD LIBDIR JAVADIR JAVA PROBE FIXTURE
set -euo pipefail
cmake=$1 build=$2 libdir=$3 javadir=$4 java=$5 probe=$6 fixture=$7
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }

status=0
for file in "$libdir/libVureDedovuzuZiv.so" "$javadir/VureDedovuzuZiv.jar" \
    "$javadir/VureDedovuzuZiv-classes.jar" "$javadir/VureDedovuzuZiv.pom" \
    "$javadir/VureDedovuzuZiv-sources.jar" "$javadir/VureDedovuzuZiv-javadoc.jar"; do
  [ -f "$prefix/$file" ] || { echo "not installed: $file"; status=1; }
done
# What Maven attaches: the sources and the API's pages.
for pair in sources:corvane/velto/hux/base/windows/registry/RegistryKey.java \
    javadoc:corvane/velto/hux/base/windows/registry/RegistryKey.html; do
  jar=$prefix/$javadir/VureDedovuzuZiv-${pair%%:*}.jar
  [ -f "$jar" ] || continue
  # The listing is read whole first: grep -q stopping early would kill unzip
  # with SIGPIPE, which pipefail reports as a missing entry.
  listing=$(unzip -l "$jar")
  grep -q " ${pair#*:}$" <<<"$listing" || { echo "${jar##*/} lacks ${pair#*:}"; status=1; }
done
[ "$status" -eq 0 ] || { (cd "$prefix" && find . -type f | sort); exit 1; }

flags=()
"$java" --enable-native-access=ALL-UNNAMED -version >/dev/null 2>&1 && flags=(--enable-native-access=ALL-UNNAMED)
expected=$'Text (REG_SZ) = "Hello"\ntrue Written (REG_DWORD) = 7 (0x00000007)'
run() {
  local what=$1
  shift
  cp "$fixture" "$work/registry.reg"
  local out
  out=$(VUREDEDOVUZUZIV_REGISTRY=$work/registry.reg XDG_CACHE_HOME=$work/cache \
    "$java" "${flags[@]}" "$@" "$probe" 2>"$work/stderr") || true
  if [ "$out" != "$expected" ] || [ -s "$work/stderr" ]; then
    echo "$what: printed"; echo "$out"; echo "--- stderr"; cat "$work/stderr"
    status=1
  else
    echo "$what: ok"
  fi
}
run "installed jar alone" -cp "$prefix/$javadir/VureDedovuzuZiv.jar"
run "class-only jar and the installed library" -Djava.library.path="$prefix/$libdir" \
  -cp "$prefix/$javadir/VureDedovuzuZiv-classes.jar"
exit "$status"
