#!/usr/bin/env bash
# Runs the commands the docs mark as runnable and checks the files they show:
# scripts/docs-test.sh [FILE.md...] (default README.md and docs/*.md).
#   ```sh runnable        the block runs with bash -e from the top of the tree, standard input
#                         from /dev/null, after scripts/test.sh's build of build/
#   ```text file=PATH     the block is the file PATH of the tree, exactly
# docs/README.md describes the markers.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
[ $# -gt 0 ] || set -- README.md docs/*.md
work=$(mktemp -d /tmp/ata-docs.XXXXXX)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
for doc in "$@"; do
  # Each marked block into its own file: N.sh (to run) or N.file (to compare), with its line.
  rm -rf "$work/blocks"
  mkdir -p "$work/blocks"
  awk -v out="$work/blocks" '
    /^```/ && !on {
      info = substr($0, 4); n++; on = 1; kind = ""
      if (info ~ /^sh runnable[ \t]*$/) kind = "sh"
      else if (match(info, /^text file=[^ \t]+/)) { kind = "file"; path = substr(info, 11, RLENGTH - 10) }
      if (kind != "") { f = out "/" sprintf("%04d", n) "." kind; print NR > (f ".line"); if (kind == "file") print path > (f ".path"); printf "" > f }
      next
    }
    /^```/ && on { on = 0; kind = ""; next }
    on && kind != "" { print >> f }
  ' "$doc"
  for block in "$work"/blocks/*; do
    case $block in *.sh | *.file) ;; *) continue ;; esac
    line=$(cat "$block.line")
    where="$doc:$line"
    if [ "${block##*.}" = file ]; then
      path=$(cat "$block.path")
      if cmp -s "$block" "$path"; then
        echo "PASS $where is $path"
        passed=$((passed + 1))
      else
        echo "FAIL $where differs from $path:"
        diff "$block" "$path" || true
        failed=$((failed + 1))
      fi
      continue
    fi
    t0=$SECONDS
    if timeout 900 bash -e "$block" </dev/null >"$work/out" 2>&1; then
      echo "PASS $where ($((SECONDS - t0)) s): $(head -1 "$block")"
      passed=$((passed + 1))
    else
      echo "FAIL $where: $(head -1 "$block")"
      tail -30 "$work/out"
      failed=$((failed + 1))
    fi
  done
done
echo "docs: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
