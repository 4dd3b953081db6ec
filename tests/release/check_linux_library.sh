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
  local library=$1 imports symbol version set_name number known limit newest needed name ok=0
  # "Symbol@VERSION" of every undefined dynamic symbol that carries a version.
  imports=$("$readelf" --dyn-syms --wide "$library" | awk '$7 == "UND" && $8 ~ /@/ { print $8 }')
  [ -n "$imports" ] || { echo "no versioned imports found in $library: is it a shared library?"; return 1; }
  # Each version once (a few dozen), not each symbol: a sort per symbol took seconds.
  while IFS= read -r version; do
    set_name=${version%_*} number=${version##*_}
    known=
    for limit in $limits; do
      [ "${limit%_*}" = "$set_name" ] || continue
      known=yes
      newest=$(printf '%s\n%s\n' "${limit##*_}" "$number" | sort -V | tail -n 1)
      if [ "$newest" != "${limit##*_}" ]; then
        for symbol in $(awk -F@ -v v="$version" '$NF == v { print $1 }' <<<"$imports"); do
          echo "too new in $library: $symbol needs $version (at most $limit)"
        done
        ok=1
      fi
    done
    if [ -z "$known" ]; then
      echo "unexpected version set in $library: $(awk -F@ -v v="$version" '$NF == v' <<<"$imports" | tr '\n' ' ')"
      ok=1
    fi
  done < <(sed 's/^[^@]*@*//' <<<"$imports" | sort -u)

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
