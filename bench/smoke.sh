#!/usr/bin/env bash
# ctest smoke test: run.sh --quick on an existing build must produce its table.
# Figures are not checked: they belong to benchmarks, not tests.
set -euo pipefail
build=$1 out=$2
"$(dirname "$0")/run.sh" --quick --no-build --build-dir "$build" --out "$out" >/dev/null
for row in '| `exists` |' '| `getValue` |' '| `writeValue(int)` |' '| 10,000 |' '## The machine' '## Targets'; do
  grep -qF -- "$row" "$out/README.md" || { echo "missing from $out/README.md: $row" >&2; exit 1; }
done
echo "benchmark table written: $out/README.md"
