#!/usr/bin/env bash
# compare_with_wine.sh REG WINE64 WINESERVER WORK
# Imports fixture.reg into a Wine prefix of its own (WORK/wineprefix) and into
# a portable store (WORK/store.reg), runs each line of commands.txt in Wine's
# reg and in ours, and compares the outputs: exit codes; stdout with CRLF read
# as LF, each key's values as a set, and Wine's known departures from reg.exe
# (departures.txt) allowed for; exported files as text. Exit code 77 (skipped)
# without wine64.
set -uo pipefail
reg=$1 wine=$2 wineserver=$3 work=$4
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P)
if [[ -z $wine || ! -x $wine ]]; then
  echo "wine64 is not installed: skipped"
  exit 77
fi
mkdir -p -- "$work"
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export VUREDEDOVUZUZIV_REGISTRY=$work/store.reg
unset LANG LANGUAGE LC_ALL LC_CTYPE
rm -f -- "$VUREDEDOVUZUZIV_REGISTRY"
trap '"$wineserver" -w' EXIT

fixture=$work/fixture.reg
{ printf '\xff\xfe'; iconv -f UTF-8 -t UTF-16LE "$here/fixture.reg"; } >"$fixture"
for key in 'HKCU\Software\VdzCompare' 'HKCU\Software\VdzUnicode' 'HKLM\Software\VdzCompare'; do
  "$wine" reg delete "$key" /f </dev/null >/dev/null 2>&1
done
if ! "$wine" reg import "$fixture" </dev/null >/dev/null; then
  echo "FAIL: Wine's reg import of the fixture"
  exit 1
fi
if ! "$reg" import "$fixture" >/dev/null; then
  echo "FAIL: our reg import of the fixture"
  exit 1
fi

# Wine's lines that departures.txt maps to reg.exe's.
departures() {
  awk 'FNR == NR { if (sub(/^wine: /, "")) w = $0; else if (sub(/^windows: /, "")) map[w] = $0; next }
       { print (($0 in map) ? map[$0] : $0) }' "$here/departures.txt" -
}

# CR dropped, continuation lines of an exported value joined to it (the wrap
# kept visible as |), and each key's values sorted: headers and blank lines
# start a block, the lines within one are sorted.
normal() {
  tr -d '\r' | awk '
    /^  [0-9a-f]/ && held ~ /\\$/ { held = held "|" $0; next }
    { if (started) print held; held = $0; started = 1 }
    END { if (started) print held }' |
    awk -v OFS='\t' '
      /^$/ || /^HKEY_/ || /^\[/ || /^End of search/ || /Registry Editor/ { block++; print block, 0, $0; next }
      { print block, 1, $0 }' |
    LC_ALL=C sort -t "$(printf '\t')" -k1,1n -k2,2n -k3 | cut -f3-
}

failed=0 compared=0
while IFS= read -r line; do
  [[ -z $line || $line == \#* ]] && continue
  read -ra words <<<"$line"
  if [[ ${words[0]} == export ]]; then
    "$wine" reg export "${words[1]}" "$work/wine.reg" /y </dev/null >/dev/null
    wine_code=$?
    "$reg" export "${words[1]}" "$work/ours.reg" /y >/dev/null
    ours_code=$?
    wine_out=$(iconv -f UTF-16LE -t UTF-8 "$work/wine.reg" | tr -d '\r' | departures | normal)
    ours_out=$(iconv -f UTF-16LE -t UTF-8 "$work/ours.reg" | normal)
    if [[ $(head -c2 "$work/ours.reg" | od -An -tx1) != " ff fe" ]] ||
      ! grep -q $'\r' <(iconv -f UTF-16LE -t UTF-8 "$work/ours.reg"); then
      echo "FAIL: reg $line: our file is not UTF-16LE with a BOM and CRLF"
      failed=$((failed + 1))
    fi
  else
    wine_out=$("$wine" reg "${words[@]}" </dev/null 2>/dev/null | tr -d '\r' | departures | normal)
    wine_code=${PIPESTATUS[0]}
    ours_out=$("$reg" "${words[@]}" </dev/null 2>/dev/null | normal)
    ours_code=${PIPESTATUS[0]}
    if [[ ${words[0]} == compare && $wine_out == *"Invalid option"* ]]; then
      if ((ours_code != 0 && ours_code != 2)); then
        echo "FAIL: reg $line: exit code $ours_code (Wine has no COMPARE; ours must answer 0 or 2)"
        failed=$((failed + 1))
      else
        echo "ok (Wine has no COMPARE): reg $line"
      fi
      continue
    fi
    if ((wine_code != 0 && ours_code != 0)); then
      wine_out= ours_out=
    fi
  fi
  compared=$((compared + 1))
  if [[ $wine_code != "$ours_code" || $wine_out != "$ours_out" ]]; then
    echo "FAIL: reg $line (exit code: Wine $wine_code, ours $ours_code)"
    diff <(printf '%s\n' "$wine_out") <(printf '%s\n' "$ours_out") | sed 's/^/    /'
    failed=$((failed + 1))
  else
    echo "ok: reg $line"
  fi
done <"$here/commands.txt"
echo "$compared compared with Wine, $failed differ"
((failed == 0))
