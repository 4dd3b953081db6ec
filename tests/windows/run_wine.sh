#!/bin/sh
# run_wine.sh WINE WINESERVER PREFIX PROGRAM [ARGS...]
# Runs a Windows program under Wine in a prefix of its own, quietly, and waits
# for the wineserver to leave so that no process outlives the test.
wine=$1 wineserver=$2
WINEPREFIX=$3
shift 3
export WINEPREFIX
# Wine makes the prefix itself, but not the folders above it.
mkdir -p "$(dirname "$WINEPREFIX")"
export WINEDEBUG=-all
# No Mono or Gecko: the prefix would otherwise offer to fetch them.
export WINEDLLOVERRIDES="mscoree,mshtml="
"$wine" "$@"
status=$?
"$wineserver" -w
exit $status
