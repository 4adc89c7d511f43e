#!/usr/bin/env bash
# Installs Debian packages (as root), or names the missing ones: scripts/setup.sh [PACKAGE...]
# Without arguments: what the build, the tests and the benches need.
set -euo pipefail
need=(cmake g++ ninja-build libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  pkg-config libspandsp-dev sox librsvg2-bin strace)
[ $# -gt 0 ] && need=("$@")
# The packaging checks: lintian, the manual pages, shellcheck.
[ $# -gt 0 ] || need+=(lintian help2man shellcheck)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  apt-get install -y -qq "${missing[@]}"
else
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
