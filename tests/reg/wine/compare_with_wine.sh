#!/usr/bin/env bash
# compare_with_wine.sh REG WINE64 WINESERVER WORK REGEDIT
# Runs the same work in Wine's reg and regedit (a Wine prefix of its own,
# WORK/wineprefix) and in ours (portable stores under WORK), and compares:
# exit codes; stdout with CRLF read as LF, each key's values as a set, and
# Wine's known departures from reg.exe (departures.txt) allowed for; exported
# files as text.
#  - commands.txt: command lines run in order after fixture.reg is imported;
#  - imports.txt: .reg files, each imported into empty keys by reg import and
#    by regedit /s, and exported. Wine's regedit exits 0 whatever happened, so
#    for regedit only the keys and values are compared.
# Wine's side runs as one batch file, as a Wine process start costs about a
# second. Exit code 77 (skipped) without wine64.
set -uo pipefail
reg=$1 wine=$2 wineserver=$3 work=$4 regedit=$5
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
runs=$work/runs
rm -rf -- "$runs"
mkdir -p -- "$runs"
winpath() { printf 'Z:%s' "${1//\//\\}"; }
batch=$runs/run.bat

fixture=$work/fixture.reg
{ printf '\xff\xfe'; iconv -f UTF-8 -t UTF-16LE "$here/fixture.reg"; } >"$fixture"
if ! "$reg" import "$fixture" >/dev/null; then
  echo "FAIL: our reg import of the fixture"
  exit 1
fi
{
  echo '@echo off'
  for key in 'HKCU\Software\VdzCompare' 'HKCU\Software\VdzUnicode' 'HKLM\Software\VdzCompare' 'HKCU\Software\VdzAdd'; do
    echo "reg delete $key /f >nul 2>&1"
  done
  echo "reg import $(winpath "$fixture") >nul 2>&1"
  echo "echo %errorlevel% >$(winpath "$runs/fixture.code")"
} >"$batch"

# The command lines: Wine's runs are written to the batch file here, ours run
# after it (in the same order, so each sees what the lines before it did).
mapfile -t lines < <(grep -v '^#' "$here/commands.txt" | grep -v '^[[:space:]]*$')
for n in "${!lines[@]}"; do
  read -ra words <<<"${lines[n]}"
  if [[ ${words[0]} == export ]]; then
    echo "reg export ${words[1]} $(winpath "$runs/cmd$n.reg") /y >nul 2>&1"
  elif [[ ${words[0]} == regedit ]]; then
    echo "regedit ${words[1]} $(winpath "$runs/cmd$n.reg") ${words[2]} >nul 2>&1"
  else
    echo "reg ${lines[n]} >$(winpath "$runs/cmd$n.out") 2>nul"
  fi
  echo "echo %errorlevel% >$(winpath "$runs/cmd$n.code")"
done >>"$batch"

# The files of imports.txt, each imported into empty keys.
cases=$work/imports
rm -rf -- "$cases"
mkdir -p -- "$cases"
awk -v dir="$cases" '
  /^== / { n++; file = dir "/case" n ".txt"; print substr($0, 4) > (dir "/title" n); close(dir "/title" n); printf "" > file; next }
  /^utf16$/ && n { print "" > (dir "/utf16." n); close(dir "/utf16." n); next }
  /^cr$/ && n { print "" > (dir "/cr." n); close(dir "/cr." n); next }
  /^departs: / && n { print substr($0, 10) > (dir "/departs" n); close(dir "/departs" n); next }
  /^departs reg: / && n { print substr($0, 14) > (dir "/departs-reg" n); close(dir "/departs-reg" n); next }
  /^\|/ && n { line = substr($0, 3); gsub(/\{tab\}/, "\t", line); sub(/^\[KEY/, "[HKEY_CURRENT_USER\\Software\\VdzImport", line); sub(/^\[-KEY/, "[-HKEY_CURRENT_USER\\Software\\VdzImport", line); print line >> file; next }
' "$here/imports.txt"
count=$(ls "$cases" | grep -c '^title')
for ((n = 1; n <= count; n++)); do
  ends=(sed 's/$/\r/')
  if [[ -e $cases/cr.$n ]]; then
    ends=(tr '\n' '\r')
  elif [[ ! -e $cases/utf16.$n ]]; then
    ends=(cat)
  fi
  if [[ -e $cases/utf16.$n ]]; then
    { printf '\xff\xfe'; "${ends[@]}" <"$cases/case$n.txt" | iconv -f UTF-8 -t UTF-16LE; } >"$cases/case$n.reg"
  else
    "${ends[@]}" <"$cases/case$n.txt" >"$cases/case$n.reg"
  fi
  # Every step's exit code is kept: a step cmd could not start (9009) leaves
  # the keys as the case before left them, and the case is run again alone.
  steps=$(winpath "$cases/wine$n.steps")
  echo 'reg delete HKCU\Software\VdzImport /f >nul 2>&1'
  echo "echo %errorlevel% >$steps"
  echo 'reg delete HKCR\VdzImport /f >nul 2>&1'
  echo "echo %errorlevel% >>$steps"
  echo "reg import $(winpath "$cases/case$n.reg") >nul 2>&1"
  echo "echo %errorlevel% >$(winpath "$cases/wine$n.code")"
  echo "reg export HKCU\\Software\\VdzImport $(winpath "$cases/wine$n.reg") /y >nul 2>&1"
  echo "echo %errorlevel% >>$steps"
  echo "reg export HKCR\\VdzImport $(winpath "$cases/wine$n-cr.reg") /y >nul 2>&1"
  echo "echo %errorlevel% >>$steps"
  echo 'reg delete HKCU\Software\VdzImport /f >nul 2>&1'
  echo 'reg delete HKCR\VdzImport /f >nul 2>&1'
  echo "regedit /s $(winpath "$cases/case$n.reg") >nul 2>&1"
  echo "echo %errorlevel% >>$steps"
  echo "reg export HKCU\\Software\\VdzImport $(winpath "$cases/wine$n-e.reg") /y >nul 2>&1"
  echo "reg export HKCR\\VdzImport $(winpath "$cases/wine$n-e-cr.reg") /y >nul 2>&1"
done >>"$batch"
sed -i 's/$/\r/' "$batch"
"$wine" cmd /c "$(winpath "$batch")" </dev/null >/dev/null 2>&1
if [[ $(tr -dc 0-9 <"$runs/fixture.code" 2>/dev/null) != 0 ]]; then
  echo "FAIL: Wine's reg import of the fixture"
  exit 1
fi
code() { tr -dc 0-9 <"$1" 2>/dev/null; }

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
for n in "${!lines[@]}"; do
  line=${lines[n]}
  read -ra words <<<"$line"
  prefix="reg "
  [[ ${words[0]} == regedit ]] && prefix=
  wine_code=$(code "$runs/cmd$n.code")
  if [[ ${words[0]} == export || ${words[0]} == regedit ]]; then
    if [[ ${words[0]} == export ]]; then
      "$reg" export "${words[1]}" "$runs/ours$n.reg" /y >/dev/null
    else
      "$regedit" "${words[1]}" "$runs/ours$n.reg" "${words[2]}" >/dev/null
    fi
    ours_code=$?
    if [[ ${words[0]} == regedit ]]; then
      wine_code=0  # Wine's regedit exits 0 whatever happened
    fi
    wine_out=$(iconv -f UTF-16LE -t UTF-8 "$runs/cmd$n.reg" | tr -d '\r' | departures | normal)
    ours_out=$(iconv -f UTF-16LE -t UTF-8 "$runs/ours$n.reg" | normal)
    if [[ $(head -c2 "$runs/ours$n.reg" | od -An -tx1) != " ff fe" ]] ||
      ! grep -q $'\r' <(iconv -f UTF-16LE -t UTF-8 "$runs/ours$n.reg"); then
      echo "FAIL: reg $line: our file is not UTF-16LE with a BOM and CRLF"
      failed=$((failed + 1))
    fi
  else
    if [[ $wine_code == 9009 ]]; then  # cmd could not start it (a loaded machine): again, alone
      "$wine" reg "${words[@]}" </dev/null >"$runs/cmd$n.out" 2>/dev/null
      wine_code=$?
    fi
    wine_out=$(tr -d '\r' <"$runs/cmd$n.out" | departures | normal)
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
    echo "FAIL: $prefix$line (exit code: Wine $wine_code, ours $ours_code)"
    diff <(printf '%s\n' "$wine_out") <(printf '%s\n' "$ours_out") | sed 's/^/    /'
    failed=$((failed + 1))
  else
    echo "ok: $prefix$line"
  fi
done
echo "$compared command lines compared with Wine, $failed differ"

# An exported file as text; nothing when there is none.
exported() { [[ -s $1 ]] && iconv -f UTF-16LE -t UTF-8 "$1" | normal; }

# One case in Wine again, alone, outside the batch: "reg import" (code and
# export to wine$n*.reg) or "regedit /s" (wine$n-e*.reg).
wine_alone() {
  local n=$1 how=$2 out=wine$n
  [[ $how == regedit ]] && out=wine$n-e
  "$wine" reg delete 'HKCU\Software\VdzImport' /f </dev/null >/dev/null 2>&1
  "$wine" reg delete 'HKCR\VdzImport' /f </dev/null >/dev/null 2>&1
  if [[ $how == regedit ]]; then
    "$wine" regedit /s "$cases/case$n.reg" </dev/null >/dev/null 2>&1
  else
    "$wine" reg import "$cases/case$n.reg" </dev/null >/dev/null 2>&1
    echo $? >"$cases/wine$n.code"
  fi
  rm -f -- "$cases/$out.reg" "$cases/$out-cr.reg"
  "$wine" reg export 'HKCU\Software\VdzImport' "$cases/$out.reg" /y </dev/null >/dev/null 2>&1
  "$wine" reg export 'HKCR\VdzImport' "$cases/$out-cr.reg" /y </dev/null >/dev/null 2>&1
}

# Case n imported by `reg import` or `regedit /s` (how), ours against Wine's.
same=0 departs=0 differ=0
compare_import() {
  local n=$1 how=$2 title ours_code wine_code ours_out wine_out out=$n store departure=
  title="$how: $(cat "$cases/title$n")"
  # "departs reg:" is a departure of reg import alone (its exit code, which
  # is not compared for regedit).
  if [[ -e $cases/departs$n ]]; then
    departure=$(cat "$cases/departs$n")
  elif [[ $how == reg && -e $cases/departs-reg$n ]]; then
    departure=$(cat "$cases/departs-reg$n")
  fi
  store=$cases/store$n-$how.reg
  if [[ $how == regedit ]]; then
    out=$n-e
    VUREDEDOVUZUZIV_REGISTRY=$store "$regedit" /s "$cases/case$n.reg" >/dev/null 2>&1
    ours_code=0 wine_code=0  # Wine's regedit exits 0 whatever happened
  else
    VUREDEDOVUZUZIV_REGISTRY=$store "$reg" import "$cases/case$n.reg" >/dev/null 2>&1
    ours_code=$?
    wine_code=$(code "$cases/wine$n.code")
  fi
  VUREDEDOVUZUZIV_REGISTRY=$store "$reg" export 'HKCU\Software\VdzImport' "$cases/ours$out.reg" /y >/dev/null 2>&1
  VUREDEDOVUZUZIV_REGISTRY=$store "$reg" export 'HKCR\VdzImport' "$cases/ours$out-cr.reg" /y >/dev/null 2>&1
  ours_out=$(exported "$cases/ours$out.reg"; exported "$cases/ours$out-cr.reg")
  wine_out=$(exported "$cases/wine$out.reg"; exported "$cases/wine$out-cr.reg")
  # Again, alone, when a step cmd could not start (a loaded machine), and
  # before a difference counts: it must be Wine's, not the batch's.
  if [[ $wine_code == 9009 ]] || grep -q 9009 "$cases/wine$n.steps" 2>/dev/null ||
    [[ -z $departure && ($wine_code != "$ours_code" || $wine_out != "$ours_out") ]]; then
    wine_alone "$n" "$how"
    [[ $how == regedit ]] || wine_code=$(code "$cases/wine$n.code")
    wine_out=$(exported "$cases/wine$out.reg"; exported "$cases/wine$out-cr.reg")
  fi
  if [[ $wine_code == "$ours_code" && $wine_out == "$ours_out" ]]; then
    if [[ -n $departure ]]; then
      echo "FAIL: import '$title': listed as a departure ($departure), but the same as Wine"
      differ=$((differ + 1))
    else
      echo "ok: import '$title'"
      same=$((same + 1))
    fi
  elif [[ -n $departure ]]; then
    echo "departs (departures.txt: $departure): import '$title'"
    departs=$((departs + 1))
  else
    echo "FAIL: import '$title' (exit code: Wine $wine_code, ours $ours_code)"
    diff <(printf '%s\n' "$wine_out") <(printf '%s\n' "$ours_out") | sed 's/^/    /'
    differ=$((differ + 1))
  fi
}

for ((n = 1; n <= count; n++)); do
  compare_import "$n" reg
  compare_import "$n" regedit
done
echo "$count files, each imported by reg and by regedit: $same the same as Wine, $departs departures listed, $differ differ"
((failed == 0 && differ == 0))
