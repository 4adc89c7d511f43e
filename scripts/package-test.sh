#!/usr/bin/env bash
# Builds the Debian packages of a build tree, checks what each holds, unpacks them into a
# temporary root, runs the installed daemon there on the simulated board and checks the
# installed service files (scripts/service-test.sh), runs lintian, installs the simulator's
# package into a throwaway dpkg root and tries the maintainer scripts (scripts/deb-test.sh):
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
          usr/share/doc/ata/configuration-keys.md usr/share/doc/ata/installing.md
          usr/share/doc/ata/copyright usr/share/doc/ata/changelog.gz
          usr/share/bash-completion/completions/ata-cfg
          usr/share/bash-completion/completions/ata-dialplan
          usr/share/man/man8/ata.8.gz usr/share/man/man1/ata-cfg.1.gz)
for tool in ata-dialplan ata-cidgen; do
  [ -x "$dir/$tool" ] && expected+=("usr/bin/$tool" "usr/share/man/man1/$tool.1.gz")
done
diff <(printf '%s\n' "${expected[@]}" | sort) <(files_of "$device") >"$work/device.diff" ||
  { cat "$work/device.diff" >&2; fail "ata package: files differ from the device's set (< wanted, > packaged)"; }
[ "$(dpkg-deb -f "$device" Architecture)" = "$arch" ] || fail "ata package: architecture"
dpkg-deb --ctrl-tarfile "$device" | tar -xO ./conffiles | grep -qx /etc/init.d/ata ||
  fail "ata package: /etc/init.d/ata is not a conffile"

# The simulator package: ata-linesim, the stand-ins beside it, the prompts.
files_of "$sim" >"$work/sim.files"
for f in usr/bin/ata-linesim usr/libexec/ata-sim/set_gain usr/libexec/ata-sim/reload_dsp \
         usr/share/ata/au/enter.au usr/share/ata/au/digit/0.au usr/share/man/man1/ata-linesim.1.gz \
         usr/share/bash-completion/completions/ata-linesim usr/share/doc/ata-sim/copyright; do
  grep -qx "$f" "$work/sim.files" || fail "ata-sim package lacks $f"
done
grep -q '^usr/sbin/\|^etc/' "$work/sim.files" && fail "ata-sim package holds device files"
dpkg-deb -f "$sim" Depends | grep -q "ata (= $version)" || fail "ata-sim does not depend on ata"
echo "package contents ok"

echo "== unpack into $work/inst and run the installed daemon on the simulated board"
dpkg -x "$device" "$work/inst"
dpkg -x "$sim" "$work/inst"
readelf -S "$work/inst/usr/sbin/ata" | grep -q "\.debug_info" && fail "installed ata is not stripped"
"$top/scripts/check-hardening.sh" "$work/inst" || fail "installed programs are not hardened"
"$work/inst/usr/sbin/ata" --version | grep -qx "ata $version" || fail "installed ata --version"
# Every installed program has its manual page: "man ata" and the others.
for page in ata ata-cfg ata-dialplan ata-cidgen ata-linesim; do
  MANPATH=$work/inst/usr/share/man timeout 30 man -P cat "$page" </dev/null 2>/dev/null | grep "^NAME" >/dev/null ||
    fail "man $page: no page installed"
done
MANPATH=$work/inst/usr/share/man timeout 30 man -P cat ata </dev/null 2>/dev/null | grep "line-control daemon" >/dev/null || fail "man ata"
# The installed bash completion: ata-cfg's commands, the store's keys after get, option values.
printf 'LANG=fr\nTELPORT=4\n' >"$work/comp.conf"
comp=$work/inst/usr/share/bash-completion/completions
got=$(bash -c '
  . "$1/ata-cfg"
  COMP_WORDS=(ata-cfg ""); COMP_CWORD=1; _ata_cfg; echo "${COMPREPLY[*]}"
  COMP_WORDS=(ata-cfg --config "$2" get T); COMP_CWORD=4; COMPREPLY=(); _ata_cfg; echo "${COMPREPLY[*]}"
  . "$1/ata-dialplan"
  COMP_WORDS=(ata-dialplan --li); COMP_CWORD=1; _ata_dialplan; echo "${COMPREPLY[*]}"
  . "$1/ata-linesim"
  COMP_WORDS=(ata-linesim --lines 8); COMP_CWORD=2; _ata_linesim; echo "${COMPREPLY[*]}"
' completion "$comp" "$work/comp.conf")
want='get set unset list check --config --root --show-secrets --help --version
TELPORT
--line
8'
[ "$got" = "$want" ] || { printf 'got:\n%s\nwanted:\n%s\n' "$got" "$want" >&2; fail "bash completion"; }
echo "manual pages and bash completion ok"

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
grep -q "$work/inst/usr/libexec/ata-sim/set_gain" "$board/usr/bin/set_gain" ||
  fail "set_gain wrapper does not run the installed stand-in"
echo "installed daemon ok: every line logged in on the simulated board"

"$top/scripts/service-test.sh" "$work/inst"
"$top/scripts/deb-test.sh" "$device" "$sim"
echo "package test passed"
