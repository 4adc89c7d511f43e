#!/usr/bin/env bash
# Checks two Debian packages as a distribution would: scripts/deb-test.sh ATA_DEB ATA_SIM_DEB
#  - lintian reports no errors on either;
#  - ata-sim depends on the DSP library's runtime (computed from the binaries): installed into
#    a throwaway dpkg root where everything else it needs is present, dpkg refuses it naming
#    libspandsp2 only, and takes it once that is there; the unpacked ata-linesim answers --help;
#  - the maintainer scripts, run against stand-ins for systemctl, invoke-rc.d and update-rc.d,
#    reload systemd, register the init script without enabling it, never start the daemon on
#    a new installation, stop it before a removal or an upgrade and start it again after the
#    upgrade only when it ran.
set -euo pipefail
device=$(readlink -f "$1")
sim=$(readlink -f "$2")
work=$(mktemp -d /tmp/ata-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL $*" >&2
  exit 1
}

echo "== lintian"
for deb in "$device" "$sim"; do
  lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' >"$work/lintian.log" || true
  cat "$work/lintian.log"
  if grep -q '^E:' "$work/lintian.log"; then fail "lintian reports errors on $(basename "$deb")"; fi
done
echo "lintian: no errors"

echo "== ata-sim's dependencies"
depends=$(dpkg-deb -f "$sim" Depends)
echo "ata-sim Depends: $depends"
grep -q 'libspandsp2' <<<"$depends" || fail "ata-sim does not depend on libspandsp2"
version=$(dpkg-deb -f "$sim" Version)
arch=$(dpkg-deb -f "$sim" Architecture)

# A machine with the C and C++ runtime and ata, and nothing else.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/available"
stanza() {  # stanza PACKAGE VERSION: an installed package in the status file
  printf 'Package: %s\nStatus: install ok installed\nVersion: %s\nArchitecture: %s\n' "$1" "$2" "$arch"
  printf 'Maintainer: test <test@ata-gateway.org>\nDescription: stand-in for the test\n\n'
}
for p in libc6 libgcc-s1 libstdc++6; do
  stanza "$p" "$(dpkg-query -W -f='${Version}' "$p")"
done >"$root/var/lib/dpkg/status"
stanza ata "$version" >>"$root/var/lib/dpkg/status"
rc=0
dpkg --root="$root" --no-triggers -i "$sim" >"$work/dpkg.log" 2>&1 || rc=$?
[ "$rc" -ne 0 ] || { cat "$work/dpkg.log"; fail "dpkg installed ata-sim without libspandsp2"; }
unmet=$(sed -n 's/^ ata-sim depends on \([^ ;]*\).*/\1/p' "$work/dpkg.log")
[ "$unmet" = libspandsp2 ] || { cat "$work/dpkg.log"; fail "dpkg named '$unmet', not libspandsp2 alone"; }
echo "without libspandsp2: dpkg refuses, naming libspandsp2"
stanza libspandsp2 "$(dpkg-query -W -f='${Version}' libspandsp2)" >>"$root/var/lib/dpkg/status"
dpkg --root="$root" --no-triggers --configure ata-sim >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "ata-sim does not configure with libspandsp2 present"; }
[ "$(dpkg-query --root="$root" -W -f='${Status}' ata-sim)" = "install ok installed" ] ||
  fail "ata-sim is not installed"
"$root/usr/bin/ata-linesim" --help | grep -q '^Usage: ata-linesim' || fail "ata-linesim --help"
echo "with libspandsp2: installed, ata-linesim --help runs"

echo "== maintainer scripts"
ctl=$work/control
mkdir -p "$ctl"
dpkg-deb -e "$device" "$ctl"
for s in postinst prerm postrm; do [ -x "$ctl/$s" ] || fail "ata has no $s"; done
stubs=$work/stubs
mkdir -p "$stubs"
for tool in systemctl invoke-rc.d update-rc.d; do
  cat >"$stubs/$tool" <<STUB
#!/bin/sh
echo "$tool \$*" >>"$work/calls"
# invoke-rc.d ata status: the daemon runs when the test says so.
if [ "$tool" = invoke-rc.d ] && [ "\$*" = "--quiet ata status" ]; then [ -e "$work/running" ]; exit \$?; fi
exit 0
STUB
  chmod +x "$stubs/$tool"
done
target=$work/target
# run_script SCRIPT ARGS...: the calls it made, one a line
run_script() {
  : >"$work/calls"
  DPKG_ROOT=$target PATH="$stubs:$PATH" "$ctl/$1" "${@:2}" || fail "$1 $* failed"
}
calls_are() {  # calls_are WHAT EXPECTED-LINES...
  local what=$1
  shift
  diff <(printf '%s\n' "$@" | sed '/^$/d') "$work/calls" >"$work/calls.diff" ||
    { cat "$work/calls.diff" >&2; fail "$what: calls differ (< wanted, > made)"; }
}
for init in systemd sysv; do
  rm -rf "$target"
  mkdir -p "$target/etc/init.d" "$target/run"
  printf '#!/bin/sh\n' >"$target/etc/init.d/ata"
  chmod +x "$target/etc/init.d/ata"
  reload=
  if [ $init = systemd ]; then
    mkdir -p "$target/run/systemd/system"
    reload="systemctl --system daemon-reload"
  fi
  rm -f "$work/running"
  run_script postinst configure
  calls_are "$init: a new installation" "$reload" "update-rc.d ata defaults-disabled"
  touch "$work/running"
  run_script prerm upgrade "$version"
  calls_are "$init: upgrade of a running daemon" "invoke-rc.d --quiet ata status" "invoke-rc.d ata stop"
  rm -f "$work/running"
  run_script postinst configure "$version"
  calls_are "$init: after the upgrade" "$reload" "update-rc.d ata defaults-disabled" "invoke-rc.d ata start"
  run_script prerm upgrade "$version"
  calls_are "$init: upgrade of a stopped daemon" "invoke-rc.d --quiet ata status"
  run_script postinst configure "$version"
  calls_are "$init: after that upgrade" "$reload" "update-rc.d ata defaults-disabled"
  touch "$work/running"
  run_script prerm remove
  calls_are "$init: removal" "invoke-rc.d --quiet ata status" "invoke-rc.d ata stop"
  [ -e "$target/run/ata.restart-after-upgrade" ] && fail "$init: a removal left the restart flag"
  run_script postrm remove
  calls_are "$init: after the removal" "$reload"
  run_script postrm purge
  calls_are "$init: purge" "update-rc.d ata remove" "$reload"
  echo "$init: reload, register without enabling, stop on removal and upgrade: ok"
done
echo "deb test passed"
