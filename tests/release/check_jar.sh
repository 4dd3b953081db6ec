#!/usr/bin/env bash
# Checks the jar users take: at most MAX_BYTES; the module name and Maven
# metadata; each bundled library stripped of its debug information (kept
# outside the jar) and listed in native/SHA256SUMS.
# usage: check_jar.sh JAR MAX_BYTES MODULE MAVEN_PATH READELF [PE_OBJDUMP]
set -euo pipefail
jar=$1 max=$2 module=$3 maven=$4 readelf=$5 pe_objdump=${6:-}
status=0
fail() { echo "$*"; status=1; }

size=$(stat -c %s "$jar")
[ "$size" -le "$max" ] || fail "the jar is $size bytes, more than $max"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$jar" -d "$work"

grep -q "^Automatic-Module-Name: $module"$'\r'"\?$" "$work/META-INF/MANIFEST.MF" \
  || fail "META-INF/MANIFEST.MF has no Automatic-Module-Name: $module"
for file in pom.xml pom.properties; do
  [ -s "$work/$maven/$file" ] || fail "no $maven/$file"
done
group_artifact=${maven#META-INF/maven/}
grep -q "^groupId=${group_artifact%/*}$" "$work/$maven/pom.properties" 2>/dev/null \
  && grep -q "^artifactId=${group_artifact#*/}$" "$work/$maven/pom.properties" \
  || fail "$maven/pom.properties does not name ${group_artifact%/*}:${group_artifact#*/}"

(cd "$work/native" && sha256sum --quiet -c SHA256SUMS) || fail "native/SHA256SUMS does not match the libraries"
while read -r _ entry; do
  library=$work/native/$entry
  case "$entry" in
    linux-*) sections=$("$readelf" -S --wide "$library") ;;
    windows-*)
      [ -n "$pe_objdump" ] || { echo "not checked (no PE objdump): $entry"; continue; }
      sections=$("$pe_objdump" -h "$library") ;;
    *) fail "unknown platform: $entry"; continue ;;
  esac
  if grep -q '\.debug_' <<<"$sections"; then
    fail "$entry still carries debug information"
  fi
  grep -q '\.gnu_debuglink' <<<"$sections" || fail "$entry does not name its debug file"
  echo "$entry: $(stat -c %s "$library") bytes, stripped"
done <"$work/native/SHA256SUMS"

[ "$status" -ne 0 ] || echo "$jar: $size bytes, at most $max"
exit "$status"
