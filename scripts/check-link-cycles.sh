#!/usr/bin/env bash
# Fails when the daemon's object files call each other round in a loop that spans two or more
# folders of src/ (docs/floors.md): scripts/check-link-cycles.sh [BUILD_DIR]
# (NM names the nm of a cross build's objects.)
# Each object's defined and undefined symbols (nm) are matched: an object of folder A that
# uses a symbol an object of folder B defines is an arrow A -> B. The objects are those the
# build's compile_commands.json names under src/, so objects left from an older tree are not
# read.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
if [ "$build" = -h ] || [ "$build" = --help ]; then
  sed -n '2,4p' "$0" | sed 's/^# //'
  exit 0
fi
nm=${NM:-nm}
if [ ! -d "$build" ]; then
  echo "check-link-cycles: no build directory $build" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
db=$build/compile_commands.json
if [ ! -f "$db" ]; then
  echo "check-link-cycles: $db not found (configure and build first)" >&2
  exit 2
fi
cd "$build"

# One line per symbol: "folder object kind symbol", kind D (defined) or U (undefined). Weak
# definitions (inline functions, templates) are in every object that uses them: no arrow.
symbols=$(mktemp)
trap 'rm -f "$symbols"' EXIT
found=0
while IFS= read -r obj; do
  [ -f "$obj" ] || { echo "check-link-cycles: $build/$obj not built" >&2; exit 2; }
  rel=${obj#*/src/}
  folder=${rel%%/*}
  "$nm" -P "$obj" | awk -v f="$folder" -v o="$rel" '
    $2 == "U" { print f, o, "U", $1; next }
    $2 ~ /^[TDBRGS]$/ { print f, o, "D", $1 }' >>"$symbols"
  found=$((found + 1))
done < <(sed -n 's/.* -o \(CMakeFiles\/ata[a-z_]*\.dir\/src\/[^ ]*\.o\) .*/\1/p' "$db" | sort -u)
if [ "$found" -eq 0 ]; then
  echo "check-link-cycles: no object of src/ in $db" >&2
  exit 2
fi

# The arrows between folders, one symbol named for each, then a depth-first search for a loop.
cycle=$(awk '
  $3 == "D" { def[$4] = $1; at[$4] = $2; next }
  { use[NR] = $0 }
  END {
    for (i in use) {
      split(use[i], u, " ")
      d = def[u[4]]
      if (d == "" || d == u[1]) continue
      key = u[1] SUBSEP d
      if (!(key in why)) {
        why[key] = u[2] " uses " u[4] " of " at[u[4]]
        out[u[1]] = out[u[1]] " " d
        nodes[u[1]] = 1; nodes[d] = 1
      }
    }
    for (n in nodes) if (!(n in state) && visit(n)) exit 0
  }
  # state: 1 on the path, 2 done. On a loop, prints it with one symbol per arrow.
  function visit(n,    k, m, parts, i) {
    state[n] = 1; path[++depth] = n
    k = split(out[n], parts, " ")
    for (i = 1; i <= k; i++) {
      m = parts[i]
      if ((m in state) && state[m] == 1) { report(m); return 1 }
      if (!(m in state) && visit(m)) return 1
    }
    state[n] = 2; depth--
    return 0
  }
  function report(m,    i, start, line, from, to) {
    for (i = 1; i <= depth; i++) if (path[i] == m) start = i
    line = path[start]
    for (i = start + 1; i <= depth; i++) line = line " -> " path[i]
    print line " -> " m
    for (i = start; i <= depth; i++) {
      from = path[i]; to = (i < depth) ? path[i + 1] : m
      print "  " from " -> " to ": " why[from, to]
    }
  }' "$symbols")
if [ -n "$cycle" ]; then
  echo "check-link-cycles: the objects of these folders of src/ call each other round:" >&2
  # The symbols are shown demangled.
  if command -v c++filt >/dev/null; then
    printf '%s\n' "$cycle" | c++filt >&2
  else
    printf '%s\n' "$cycle" >&2
  fi
  exit 1
fi
echo "check-link-cycles: $found objects of src/, no loop between folders"
