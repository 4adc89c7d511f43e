#!/usr/bin/env bash
# Builds the Debian packages of a build tree, checks what each holds, unpacks them into a
# temporary root, runs the installed daemon there on the simulated board and checks the
# installed service files (scripts/service-test.sh):
# scripts/package-test.sh [BUILD_DIR] (default build). docs/installing.md describes the packages.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
dir=$(cd "${1:-build}" && pwd)

work=$(mktemp -d /tmp/ata-pkg.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== cpack in $dir"
rm -rf "$dir/packages"
(cd "$dir" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
arch=$(dpkg --print-architecture)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
device=$dir/packages/ata_${version}_${arch}.deb
sim=$dir/packages/ata-sim_${version}_${arch}.deb
for p in "$device" "$sim"; do
  [ -f "$p" ] || { echo "FAIL no package $p" >&2; ls "$dir/packages" >&2; exit 1; }
  echo "$(basename "$p"): $(stat -c %s "$p") bytes"
done

fail() {
  echo "FAIL $*" >&2
  exit 1
}

# The files of a package, without directories: "usr/sbin/ata".
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6}' | sort; }

# The device package: the daemon, its tools, the service files, the docs; nothing the device
# brings itself (its outside programs, its prompts) and nothing of the simulator.
expected=(etc/init.d/ata usr/bin/ata-cfg usr/lib/systemd/system/ata.service usr/sbin/ata
          usr/share/doc/ata/configuration-keys.md usr/share/doc/ata/installing.md)
for tool in ata-dialplan ata-cidgen ata-ctl; do
  [ -x "$dir/$tool" ] && expected+=("usr/bin/$tool")
done
diff <(printf '%s\n' "${expected[@]}" | sort) <(files_of "$device") >"$work/device.diff" ||
  { cat "$work/device.diff" >&2; fail "ata package: files differ from the device's set (< wanted, > packaged)"; }
[ "$(dpkg-deb -f "$device" Architecture)" = "$arch" ] || fail "ata package: architecture"
dpkg-deb --ctrl-tarfile "$device" | tar -xO ./conffiles | grep -qx /etc/init.d/ata ||
  fail "ata package: /etc/init.d/ata is not a conffile"

# The simulator package: ata-linesim, the stand-ins beside it, the prompts.
files_of "$sim" >"$work/sim.files"
for f in usr/bin/ata-linesim usr/lib/ata-sim/set_gain usr/lib/ata-sim/reload_dsp \
         usr/share/ata/au/enter.au usr/share/ata/au/digit/0.au; do
  grep -qx "$f" "$work/sim.files" || fail "ata-sim package lacks $f"
done
grep -q '^usr/sbin/\|^etc/' "$work/sim.files" && fail "ata-sim package holds device files"
dpkg-deb -f "$sim" Depends | grep -q "ata (= $version)" || fail "ata-sim does not depend on ata"
echo "package contents ok"

echo "== unpack into $work/inst and run the installed daemon on the simulated board"
dpkg -x "$device" "$work/inst"
dpkg -x "$sim" "$work/inst"
readelf -S "$work/inst/usr/sbin/ata" | grep -q "\.debug_info" && fail "installed ata is not stripped"
"$work/inst/usr/sbin/ata" --version | grep -qx "ata $version" || fail "installed ata --version"
board=$work/root
mkdir -p "$board"
cat >"$work/script" <<'EOF'
agent all SVRD
wait-log channel 7: SVRD 20
quit
EOF
# No --bin-dir: ata-linesim finds the daemon, the stand-ins and the prompts in the
# installed layout.
if ! "$work/inst/usr/bin/ata-linesim" --root "$board" --script "$work/script" >"$work/run.log" 2>&1; then
  cat "$work/run.log" >&2
  [ -f "$board/ata.log" ] && tail -20 "$board/ata.log" >&2
  fail "the installed daemon did not serve the simulated board"
fi
grep -q 'daemon exited with status 0' "$work/run.log" || { cat "$work/run.log" >&2; fail "daemon exit"; }
cfg=("$work/inst/usr/bin/ata-cfg" --root "$board")
for line in 0 7; do
  got=$("${cfg[@]}" get "STATUS_LINE$line") || fail "STATUS_LINE$line not written"
  [ "$got" = LOGIN ] || fail "STATUS_LINE$line is '$got', not LOGIN"
done
[ "$("${cfg[@]}" get WD_TIMER)" = 1000 ] || fail "WD_TIMER after the login"
# The daemon ran the installed stand-ins through the board's wrappers and played from the
# installed prompts: both were copied into the board's root.
[ -f "$board/usr/au/enter.au" ] || fail "prompts not found in the installed layout"
grep -q "$work/inst/usr/lib/ata-sim/set_gain" "$board/usr/bin/set_gain" ||
  fail "set_gain wrapper does not run the installed stand-in"
echo "installed daemon ok: every line logged in on the simulated board"

"$top/scripts/service-test.sh" "$work/inst"
echo "package test passed"
