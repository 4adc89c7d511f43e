#!/usr/bin/env bash
# scripts/check-link-cycles.sh on a made-up build tree: two folders whose objects call each
# other fail, named with a symbol on each arrow; once one arrow is gone they pass.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cxx=${CXX:-c++}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/lower" "$work/src/upper" "$work/build/CMakeFiles/ata_lower.dir/src/lower" \
  "$work/build/CMakeFiles/ata_upper.dir/src/upper"
lower=CMakeFiles/ata_lower.dir/src/lower/line.cpp.o
upper=CMakeFiles/ata_upper.dir/src/upper/state.cpp.o
cat >"$work/build/compile_commands.json" <<JSON
[
{ "command": "c++ -o $lower -c $work/src/lower/line.cpp" },
{ "command": "c++ -o $upper -c $work/src/upper/state.cpp" }
]
JSON
build() {
  (cd "$work/build" && "$cxx" -c -o "$lower" "$work/src/lower/line.cpp" &&
    "$cxx" -c -o "$upper" "$work/src/upper/state.cpp")
}
fail() { echo "FAIL: $*" >&2; exit 1; }

echo 'int enter_idle(int line); int line_made(int line) { return enter_idle(line); }' \
  >"$work/src/lower/line.cpp"
echo 'int line_made(int line); int enter_idle(int line) { return line > 0 ? line_made(line - 1) : 0; }' \
  >"$work/src/upper/state.cpp"
build
set +e
out=$("$top/scripts/check-link-cycles.sh" "$work/build" 2>&1)
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "a loop between two folders passed (exit $rc): $out"
grep -Eq '^(lower -> upper -> lower|upper -> lower -> upper)$' <<<"$out" || fail "loop not named: $out"
grep -q 'lower/line.cpp.o uses enter_idle(int) of upper/state.cpp.o' <<<"$out" ||
  fail "arrow lower -> upper not named with its symbol: $out"
grep -q 'upper/state.cpp.o uses line_made(int) of lower/line.cpp.o' <<<"$out" ||
  fail "arrow upper -> lower not named with its symbol: $out"

# The lower folder no longer calls up: one arrow, no loop.
echo 'int line_made(int line) { return line; }' >"$work/src/lower/line.cpp"
build
"$top/scripts/check-link-cycles.sh" "$work/build" >/dev/null || fail "one arrow taken for a loop"
echo "ok"
