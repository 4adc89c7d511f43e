#!/usr/bin/env bash
# Fails when a file of src/ includes a header of a higher floor (docs/floors.md).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
floor_of() {
  case $1 in
    platform|core|utils|diag) echo 0 ;;
    audio|cid|link) echo 1 ;;
    fxo) echo 2 ;;
    dial_plan) echo 3 ;;
    fxo_state) echo 4 ;;
    config) echo 5 ;;
    callback) echo 6 ;;
    app) echo 7 ;;
    *) echo 99 ;;
  esac
}
bad=0
while IFS= read -r file; do
  dir=${file#"$top"/src/}; dir=${dir%%/*}
  own=$(floor_of "$dir")
  if [ "$own" = 99 ]; then
    echo "${file#"$top"/}: src/$dir/ is on no floor (scripts/check-floors.sh, docs/floors.md)" >&2
    bad=1
    continue
  fi
  while IFS= read -r inc; do
    idir=${inc%%/*}
    [ "$(floor_of "$idir")" -le "$own" ] && continue
    echo "${file#"$top"/}: includes $inc from a higher floor" >&2
    bad=1
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find "$top/src" -name '*.cpp' -o -name '*.h')
exit $bad
