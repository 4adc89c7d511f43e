#!/usr/bin/env bash
# Checks every ELF program under a directory for the hardening the build turns on: full RELRO
# (GNU_RELRO and BIND_NOW), position independence (type DYN) and the stack protector.
# scripts/check-hardening.sh DIR
set -euo pipefail
dir=$1
n=0
bad=0
while IFS= read -r f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = 177ELF ] || continue
  n=$((n + 1))
  name=${f#"$dir"/}
  # Whole outputs first: grep -q on a pipe would end readelf early (and fail the pipe).
  segments=$(readelf -lW "$f")
  dynamic=$(readelf -dW "$f")
  header=$(readelf -hW "$f")
  symbols=$(readelf --dyn-syms -W "$f")
  problems=()
  grep -q GNU_RELRO <<<"$segments" || problems+=("no RELRO")
  grep -qE '\(BIND_NOW\)|\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" ||
    problems+=("not bound now (partial RELRO)")
  grep -qE 'Type:[[:space:]]+DYN' <<<"$header" || problems+=("not PIE")
  grep -q '__stack_chk_fail' <<<"$symbols" || problems+=("no stack protector")
  if [ ${#problems[@]} -gt 0 ]; then
    echo "FAIL $name: ${problems[*]}" >&2
    bad=1
  fi
done < <(find "$dir" -type f | sort)
[ "$n" -gt 0 ] || { echo "FAIL no program under $dir" >&2; exit 1; }
[ "$bad" -eq 0 ] || exit 1
echo "hardening: $n programs with RELRO, BIND_NOW, PIE and the stack protector"
