#!/usr/bin/env bash
# Builds the daemon and the simulated board, then runs the daemon on an 8-line simulated board.
# The tree is build-run/, apart from the test build in build/: it is configured without tests
# and benchmarks, so it needs a compiler, CMake, Ninja and spandsp (the simulator hears
# recorded line audio through it).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh cmake g++ ninja-build pkg-config libspandsp-dev
scripts/build.sh build-run -DATA_TESTS=OFF -DATA_BENCH=OFF
exec build-run/ata-linesim --bin-dir build-run "$@"
