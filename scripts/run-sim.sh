#!/usr/bin/env bash
# Builds the daemon and the simulated board, then runs the daemon on an 8-line simulated board.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh
scripts/build.sh build -DATA_TESTS=OFF -DATA_BENCH=OFF
exec build/ata-linesim --bin-dir build "$@"
