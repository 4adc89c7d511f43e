#!/usr/bin/env bash
# Builds and runs every test: the plain build, the packages, the recipes' board builds, the
# board build under qemu-user, the sanitizer build, the fuzz harnesses briefly, and the
# runnable commands of the docs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh
jobs=$(nproc)

echo "== shell scripts (shellcheck)"
scripts/lint-shell.sh

echo "== build (warnings as errors)"
scripts/build.sh build -DATA_WERROR=ON -DATA_TESTS=ON -DATA_BENCH=ON
echo "== no link-level loop between folders of src/ (docs/floors.md)"
scripts/check-link-cycles.sh build
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

echo "== real-time soak: calls both ways on every line with faults (docs/running.md)"
if ! build/soak --seconds 50 --ctl-poll-ms 10 --report-budget >build/soak.log 2>&1; then
  tail -80 build/soak.log
  exit 1
fi
grep -A20 '^soak:' build/soak.log

echo "== Debian packages: contents, the installed daemon, the service files"
scripts/package-test.sh build

echo "== the recipes' board builds (Buildroot, Yocto, OpenWrt): installed files, hardening"
scripts/recipe-test.sh build-recipes

echo "== benchmarks without the tests, in a tree outside the sources"
bench_dir=$(mktemp -d /tmp/ata-build-bench.XXXXXX)
scripts/build.sh "$bench_dir" -DATA_WERROR=ON -DBUILD_TESTING=OFF -DATA_BENCH=ON
ls "$bench_dir"/bench_* >/dev/null
# ata-linesim of a tree outside the sources still finds the sources' prompts.
"$bench_dir/ata-linesim" --script /dev/null >"$bench_dir/linesim.log" 2>&1
if grep -q 'no prompt files found' "$bench_dir/linesim.log"; then
  cat "$bench_dir/linesim.log"
  exit 1
fi
rm -rf "$bench_dir"

echo "== board build (armhf) and its tests under qemu-user"
scripts/cross-test.sh build-armhf -DATA_WERROR=ON

echo "== build with address and undefined-behaviour sanitizers"
scripts/build.sh build-asan -DATA_SANITIZE=ON -DATA_TESTS=ON -DATA_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
echo "== tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

if ls fuzz/fuzz_*.cpp >/dev/null 2>&1; then
  echo "== fuzz harnesses (short runs)"
  CC=clang CXX=clang++ scripts/build.sh build-fuzz -DATA_FUZZ=ON -DATA_TESTS=OFF -DATA_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined"
  for f in build-fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus=fuzz/corpus/$name
    mkdir -p "build-fuzz/work-$name"
    args=("build-fuzz/work-$name")
    [ -d "$corpus" ] && args+=("$corpus")
    "$f" -max_total_time=20 -rss_limit_mb=2048 "${args[@]}" 2>"build-fuzz/$name.log" \
      || { tail -40 "build-fuzz/$name.log"; exit 1; }
    echo "$name: $(grep -E '^Done|#[0-9]+.*DONE' "build-fuzz/$name.log" | tail -1)"
  done
fi
echo "== the runnable commands of the docs (docs/README.md)"
scripts/docs-test.sh

echo "all tests passed"
