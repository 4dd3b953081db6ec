#!/bin/sh
# run_wine.sh WINE WINESERVER PREFIX PROGRAM [ARGS...]
# Runs a Windows program under Wine in a prefix of its own, quietly, and waits
# for the wineserver to leave so that no process outlives the test. WINEARCH
# and WINEDLLOVERRIDES from the caller are kept (the x86 runs set both).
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
"$wine" "$@"
status=$?
"$wineserver" -w
exit $status
