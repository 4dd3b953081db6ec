#!/usr/bin/env bash
# Checks that a Linux shared library loads on older systems than the build
# machine: every versioned symbol it imports is at most the given version of
# its set, and it needs no shared object but the expected ones.
# usage: check_linux_library.sh LIBRARY READELF "GLIBC_2.17 GLIBCXX_3.4.24 ..." "libc.so.6 ..."
set -euo pipefail
library=$1 readelf=$2 limits=$3 allowed=$4
status=0

# "Symbol@VERSION" of every undefined dynamic symbol that carries a version.
imports=$("$readelf" --dyn-syms --wide "$library" | awk '$7 == "UND" && $8 ~ /@/ { print $8 }')
[ -n "$imports" ] || { echo "no versioned imports found in $library: is it a shared library?"; exit 1; }
while IFS= read -r import; do
  symbol=${import%%@*} version=${import##*@}
  set_name=${version%_*} number=${version##*_}
  known=
  for limit in $limits; do
    [ "${limit%_*}" = "$set_name" ] || continue
    known=yes
    newest=$(printf '%s\n%s\n' "${limit##*_}" "$number" | sort -V | tail -n 1)
    if [ "$newest" != "${limit##*_}" ]; then
      echo "too new: $symbol needs $version (at most $limit)"
      status=1
    fi
  done
  if [ -z "$known" ]; then
    echo "unexpected version set: $symbol@$version"
    status=1
  fi
done <<<"$imports"

needed=$("$readelf" --dynamic --wide "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for name in $needed; do
  case " $allowed " in
    *" $name "*) ;;
    *) echo "unexpected NEEDED entry: $name (expected only: $allowed)"; status=1 ;;
  esac
done

if [ "$status" -eq 0 ]; then
  echo "$library: $(wc -l <<<"$imports") versioned imports, all within $limits; needs $(echo $needed)"
fi
exit "$status"
