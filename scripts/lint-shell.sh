#!/usr/bin/env bash
# Runs shellcheck on every shell script of packaging/ and scripts/: the files whose first line
# names sh or bash, and the bash completion. scripts/lint-shell.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
files=()
while IFS= read -r f; do
  head -1 "$f" | grep -qE '^#!.*(/|env )(ba)?sh\b' && files+=("$f")
done < <(find packaging scripts -type f | sort)
files+=(packaging/ata.bash-completion)
shellcheck --severity=style "${files[@]}"
echo "shellcheck: ${#files[@]} scripts clean"
