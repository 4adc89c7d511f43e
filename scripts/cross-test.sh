#!/usr/bin/env bash
# Cross-builds the daemon, the tools and the tests for the board (32-bit ARM, hard float) and
# runs every unit and sim test program under qemu-user: scripts/cross-test.sh [BUILD_DIR [CMAKE
# OPTION...]] (default build-armhf). It prints the stripped size of every program and fails when
# the daemon is over its size limit. docs/cross-building.md says what is skipped and why.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
dir=${1:-build-armhf}
[ $# -gt 0 ] && shift
sysroot=/usr/arm-linux-gnueabihf

"$top/scripts/setup.sh" cmake ninja-build googletest g++-arm-linux-gnueabihf libc6-dev-armhf-cross \
  binutils-arm-linux-gnueabihf qemu-user

# The test programs to run: one per source, as CMakeLists.txt makes them.
tests=()
for src in tests/unit/test_*.cpp tests/sim/test_*.cpp; do
  [ -e "$src" ] && tests+=("$(basename "$src" .cpp)")
done
e2e=()
for src in tests/e2e/test_*.cpp; do
  [ -e "$src" ] && e2e+=("$(basename "$src" .cpp)")
done

start=$SECONDS
echo "== configure $dir for arm-linux-gnueabihf"
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake" \
  -DBUILD_TESTING=ON -DATA_SIM=ON -DATA_BENCH=OFF "$@" >/dev/null
# Only the targets that exist in this tree: the tools and the simulated board are optional.
known=$(ninja -C "$dir" -t targets all | sed 's/:.*//')
targets=()
programs=(ata ata-cfg ata-dialplan ata-cidgen ata-ctl ata-linesim set_gain reload_dsp)
for t in "${programs[@]}" "${tests[@]}"; do
  grep -qx "$t" <<<"$known" && targets+=("$t")
done
# A test program this build leaves out (the recorded-audio tests need spandsp) is not run.
kept=()
for t in "${tests[@]}"; do
  if grep -qx "$t" <<<"$known"; then kept+=("$t"); else echo "SKIP $t (not part of this build)"; fi
done
tests=("${kept[@]}")
echo "== build ${#targets[@]} targets"
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
build_time=$((SECONDS - start))

# The board's flash is small: the daemon must stay within its budget once stripped.
ata_limit=$((300 * 1024))
echo "== stripped sizes (arm-linux-gnueabihf-strip)"
size_fault=0
for p in "${programs[@]}"; do
  [ -f "$dir/$p" ] || continue
  arm-linux-gnueabihf-strip -o "$dir/$p.stripped" "$dir/$p"
  bytes=$(stat -c %s "$dir/$p.stripped")
  rm -f "$dir/$p.stripped"
  printf '%-14s %8d bytes (%d KB)\n' "$p" "$bytes" $(((bytes + 1023) / 1024))
  if [ "$p" = ata ] && [ "$bytes" -gt "$ata_limit" ]; then
    echo "FAIL ata is $bytes bytes stripped, over the board's limit of $ata_limit (300 KB)" >&2
    size_fault=1
  fi
done

# The board's Debian packages, from the same install rules as the PC's (docs/installing.md).
echo "== armhf packages"
rm -rf "$dir/packages"
(cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$dir/cpack.log"; exit 1; }
for deb in "$dir"/packages/*.deb; do
  arch=$(dpkg-deb -f "$deb" Architecture)
  echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, $arch"
  [ "$arch" = armhf ] || { echo "FAIL $deb is for $arch, not armhf" >&2; exit 1; }
done

export QEMU_LD_PREFIX=$sysroot
run=(qemu-arm -L "$sysroot")

# Skipped cases, each for a limit of qemu-user, not of the code (docs/cross-building.md).
declare -A skip
# qemu-user answers an ioctl request it does not know with ENOSYS, where the kernel says ENOTTY
# for a plain file; the test checks the kernel's answer.
skip[test_platform_device]=DeviceSeam.PosixDevicesResolveUnderTheRoot
# The same for the file-system shutdown request that stands for the power cut.
skip[test_store_power_cut]='PowerCut.*'
# qemu-user's fork in a process that runs a thread of its own (the store's writer) trips its
# own assertion ("cpu == current_cpu") in the child.
skip[test_ipin]=Notifications.WithoutAHeldWriterTheReaderWaitsForTheNextWriter
# An emulated program can start another ARM program only where the host runs ARM binaries
# itself (binfmt_misc); otherwise execve fails with "Exec format error".
if ! "$dir/ata" --version >/dev/null 2>&1; then
  # Their death tests use the "threadsafe" style, which re-executes the test program.
  skip[test_config_helpers]='TimeZoneTest.*'
  # The outside programs there are the test program itself under another name.
  skip[test_outside_programs]=OutsideProgramsTest.SetGainStartsTheProgramOnlyWhenTheSetChanges:OutsideProgramsTest.ReloadDspOnlyWithAnAutomaticReloadCount:OutsideProgramsTest.SpawnDetachedResolvesThePathUnderTheRoot:OutsideProgramsTest.SpawnDetachedRunsABurstAndLongArgumentsAllTheSame:OutsideProgramsTest.ChildrenStartWithSigpipeAndSigchldAtTheirDefaults:OutsideProgramsTest.StartsAskedInALoopTurnAreHandedOverAtItsEnd:OutsideProgramsTest.ProgramsRunAtALowerPriorityThanTheDaemon:DspReloadTest.ReloadsOnlyUsedUpGroupsAndOnlyWhenEveryLineIsIdle
fi

logs=$dir/cross-logs
mkdir -p "$logs"
passed=0
failed=0
failures=()
start=$SECONDS
echo "== run under ${run[*]}"
for t in "${tests[@]}"; do
  args=()
  [ -n "${skip[$t]:-}" ] && args+=("--gtest_filter=-${skip[$t]}")
  t0=$SECONDS
  if [ ! -x "$dir/$t" ]; then
    echo "FAIL $t (not built)"
    failed=$((failed + 1))
    failures+=("$t")
    continue
  fi
  if (cd "$dir" && timeout 600 "${run[@]}" "./$t" "${args[@]}") >"$logs/$t.log" 2>&1; then
    n=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$logs/$t.log" | tail -1)
    echo "PASS $t (${n:-?} tests, $((SECONDS - t0)) s)${skip[$t]:+, skipped: ${skip[$t]}}"
    passed=$((passed + 1))
  else
    echo "FAIL $t (log: $logs/$t.log)"
    grep -E '^\[  FAILED  \]|Failure$' "$logs/$t.log" | head -20 || tail -20 "$logs/$t.log"
    failed=$((failed + 1))
    failures+=("$t")
  fi
done
for t in "${e2e[@]}"; do
  echo "SKIP $t (e2e: starts the daemon and tools as separate ARM processes)"
done
echo "build ${build_time} s, tests $((SECONDS - start)) s"
echo "cross: $passed passed, $failed failed"
[ "$size_fault" -eq 0 ] || { echo "ata is over its size limit" >&2; exit 1; }
[ "$failed" -eq 0 ] || { echo "failed: ${failures[*]}" >&2; exit 1; }
