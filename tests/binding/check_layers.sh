#!/usr/bin/env bash
# The natives' three layers include downward only: binding/ (the frame)
# nothing of operations/ or binding/exports/, operations/ nothing of
# binding/exports/. Lists each include that points up.
set -euo pipefail
root=$1
up=$(
  grep -HnE '#include "(operations|binding/exports)/' "$root"/binding/*.h "$root"/binding/*.cpp || true
  grep -HnE '#include "binding/exports/' "$root"/operations/*.h "$root"/operations/*.cpp || true
)
if [ -n "$up" ]; then
  echo "$up"
  echo "1 failed: an include points up a layer"
  exit 1
fi
echo "layers: binding/ <- operations/ <- binding/exports/, includes downward only"
echo "1 passed, 0 failed"
