#!/usr/bin/env bash
# Checks that Linux shared libraries load on older systems than the build
# machine: every versioned symbol each imports is at most the given version of
# its set, and each needs no shared object but the expected ones.
# usage: check_linux_library.sh READELF "GLIBC_2.17 GLIBCXX_3.4.24 ..." "libc.so.6 ..." LIBRARY...
set -euo pipefail
readelf=$1 limits=$2 allowed=$3
shift 3
status=0

check() {
  local library=$1 imports import symbol version set_name number known limit newest needed name ok=0
  # "Symbol@VERSION" of every undefined dynamic symbol that carries a version.
  imports=$("$readelf" --dyn-syms --wide "$library" | awk '$7 == "UND" && $8 ~ /@/ { print $8 }')
  [ -n "$imports" ] || { echo "no versioned imports found in $library: is it a shared library?"; return 1; }
  while IFS= read -r import; do
    symbol=${import%%@*} version=${import##*@}
    set_name=${version%_*} number=${version##*_}
    known=
    for limit in $limits; do
      [ "${limit%_*}" = "$set_name" ] || continue
      known=yes
      newest=$(printf '%s\n%s\n' "${limit##*_}" "$number" | sort -V | tail -n 1)
      if [ "$newest" != "${limit##*_}" ]; then
        echo "too new in $library: $symbol needs $version (at most $limit)"
        ok=1
      fi
    done
    if [ -z "$known" ]; then
      echo "unexpected version set in $library: $symbol@$version"
      ok=1
    fi
  done <<<"$imports"

  needed=$("$readelf" --dynamic --wide "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for name in $needed; do
    case " $allowed " in
      *" $name "*) ;;
      *) echo "unexpected NEEDED entry in $library: $name (expected only: $allowed)"; ok=1 ;;
    esac
  done
  if [ "$ok" -eq 0 ]; then
    echo "$library ($("$readelf" -h "$library" | sed -n 's/^ *Machine: *//p')): $(wc -l <<<"$imports") versioned imports, all within $limits; needs $(echo $needed)"
  fi
  return "$ok"
}

for library in "$@"; do
  check "$library" || status=1
done
exit "$status"
