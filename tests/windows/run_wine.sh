#!/bin/sh
# run_wine.sh WINE WINESERVER PREFIX PROGRAM [ARGS...]
# Runs a Windows program under Wine in a prefix of its own, quietly, and waits
# for the wineserver to leave so that no process outlives the test. WINEARCH
# and WINEDLLOVERRIDES from the caller are kept (the x86 runs set both).
# VDZ_WINE_TRIES=N with VDZ_WINE_ATTEMPT_SECONDS=S: a run still going after S
# seconds is ended with its prefix's processes and tried again, up to N times
# (wineboot under qemu-i386 now and then hangs with services.exe spinning; a
# second try goes through).
wine=$1 wineserver=$2
WINEPREFIX=$3
shift 3
export WINEPREFIX
# The server named, whichever loader starts it: the 32-bit loader's would
# otherwise be the 32-bit server.
export WINESERVER="$wineserver"
# Wine makes the prefix itself, but not the folders above it.
mkdir -p "$(dirname "$WINEPREFIX")"
export WINEDEBUG=-all
# No Mono or Gecko: the prefix would otherwise offer to fetch them.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
tries=${VDZ_WINE_TRIES:-1}
attempt=1
while :; do
  if [ -n "${VDZ_WINE_ATTEMPT_SECONDS:-}" ]; then
    timeout -k 10 "$VDZ_WINE_ATTEMPT_SECONDS" "$wine" "$@"
  else
    "$wine" "$@"
  fi
  status=$?
  # 124: timeout ended it; 137: it had to kill it.
  if [ "$status" -ne 124 ] && [ "$status" -ne 137 ] || [ "$attempt" -ge "$tries" ]; then
    break
  fi
  echo "run_wine.sh: attempt $attempt of $tries still running after ${VDZ_WINE_ATTEMPT_SECONDS}s; ending the prefix's processes and trying again" >&2
  "$wineserver" -k 2>/dev/null
  attempt=$((attempt + 1))
done
"$wineserver" -w
exit $status
