#!/usr/bin/env bash
# Fails when a file of src/ includes a header of a higher floor (docs/floors.md).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
floor_of() {
  case $1 in
    platform|core|utils|diag) echo 0 ;;
    audio|cid) echo 1 ;;
    fxo|dial_plan|fxo_state) echo 2 ;;
    callback) echo 3 ;;
    app) echo 4 ;;
    *) echo 99 ;;
  esac
}
bad=0
while IFS= read -r file; do
  dir=${file#"$top"/src/}; dir=${dir%%/*}
  own=$(floor_of "$dir")
  while IFS= read -r inc; do
    idir=${inc%%/*}
    [ "$(floor_of "$idir")" -le "$own" ] && continue
    # The one tie upward: a line creates its agent link.
    [ "${file#"$top"/}" = src/fxo/fxo_channel.cpp ] && [ "$inc" = "callback/ipp_callback.h" ] && continue
    echo "${file#"$top"/}: includes $inc from a higher floor" >&2
    bad=1
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find "$top/src" -name '*.cpp' -o -name '*.h')
exit $bad
