#!/usr/bin/env bash
# Builds the board's files as the recipes in packaging/ configure them and checks what they
# install: scripts/recipe-test.sh [WORK_DIR] (default build-recipes).
#   buildroot  packaging/buildroot/package/ata/ata.mk (cmake-package, ATA_CONF_OPTS)
#   yocto      packaging/yocto/recipes-connectivity/ata/ata_0.1.0.bb (cmake.bbclass, EXTRA_OECMAKE)
#   openwrt    packaging/openwrt/ata/Makefile (cmake.mk, CMAKE_OPTIONS; its Build/Prepare's copy)
# Each is a cross build for the board with cmake/armhf-toolchain.cmake, with the options of the
# recipe and of its build system, GoogleTest made unfindable, installed with DESTDIR. The
# installed tree must hold the device's files and nothing else, and every program in it must
# have full RELRO (GNU_RELRO and BIND_NOW) and be position independent (type DYN).
# shellcheck disable=SC2016 # the recipes' own $(...) and ${...} are matched, not expanded
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
work=${1:-build-recipes}
mkdir -p "$work"
work=$(cd "$work" && pwd)
"$top/scripts/setup.sh" cmake ninja-build g++-arm-linux-gnueabihf libc6-dev-armhf-cross \
  binutils-arm-linux-gnueabihf
fail() {
  echo "FAIL $*" >&2
  exit 1
}

# The value of a make or bitbake variable, its continuation lines joined: make_var FILE NAME
make_var() {
  awk -v name="$2" '
    !on && $0 ~ "^" name "[ \t]*(\\+=|:=|\\?=|=)" { on = 1; sub("^" name "[ \t]*(\\+=|:=|\\?=|=)[ \t]*", "") }
    on { line = $0; more = sub(/\\$/, "", line); printf "%s ", line; if (!more) exit }
  ' "$1" | tr -d '"'
}

# The device's files as CMake installs them for the board (no manual pages: the build cannot
# run the board's programs to write them).
device_files=(usr/sbin/ata usr/bin/ata-cfg usr/bin/ata-dialplan usr/bin/ata-cidgen
  usr/share/doc/ata/configuration-keys.md usr/share/doc/ata/installing.md
  usr/share/doc/ata/copyright usr/share/doc/ata/changelog.gz
  usr/share/bash-completion/completions/ata-cfg usr/share/bash-completion/completions/ata-dialplan)

# build NAME SOURCE_DIR EXTRA_FILES CMAKE_OPTION...: configures, builds, installs into
# $work/NAME-stage and checks the tree holds the device's files and EXTRA_FILES, no more.
build() {
  local name=$1 src=$2 extra=$3
  shift 3
  local dir=$work/$name stage=$work/$name-stage
  rm -rf "$stage" "$dir"
  echo "== $name: cmake $*"
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON "$@" >"$work/$name.configure.log" 2>&1 ||
    { cat "$work/$name.configure.log"; fail "$name: configure"; }
  # GoogleTest is neither looked up nor built from its sources.
  if grep -qi 'gtest\|googletest' "$dir/build.ninja" || [ -d "$dir/googletest" ]; then
    fail "$name: the build uses GoogleTest"
  fi
  cmake --build "$dir" -j "$(nproc)" >"$work/$name.build.log" 2>&1 ||
    { tail -40 "$work/$name.build.log"; fail "$name: build"; }
  DESTDIR=$stage cmake --build "$dir" --target install >"$work/$name.install.log" 2>&1 ||
    { cat "$work/$name.install.log"; fail "$name: install"; }
  local want=("${device_files[@]}")
  # shellcheck disable=SC2206 # a list of paths without spaces
  want+=($extra)
  diff <(printf '%s\n' "${want[@]}" | sort) <(cd "$stage" && find . ! -type d | sed 's#^\./##' | sort) \
    >"$work/$name.diff" || { cat "$work/$name.diff" >&2; fail "$name: installed files (< wanted, > installed)"; }
  "$top/scripts/check-hardening.sh" "$stage" || fail "$name: not hardened"
  echo "$name: the device's files only, hardened"
}

start=$SECONDS

# A cross build given nothing but the toolchain file is a board build: no tests, benchmarks or
# simulator, and no GoogleTest looked up.
plain=$work/plain
rm -rf "$plain"
cmake -S "$top" -B "$plain" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake" \
  >"$work/plain.configure.log" 2>&1 || { cat "$work/plain.configure.log"; fail "plain cross configure"; }
for opt in BUILD_TESTING ATA_BENCH ATA_SIM; do
  grep -qx "$opt:BOOL=OFF" "$plain/CMakeCache.txt" || fail "a plain cross build has $opt on"
done
if grep -qi 'gtest\|googletest' "$plain/build.ninja" || grep -q '^GTest_DIR' "$plain/CMakeCache.txt"; then
  fail "a plain cross build looks for GoogleTest"
fi
echo "plain cross build: tests, benchmarks and simulator off by default"

# Buildroot's cmake-package: prefix /usr, a release build, its switches for tests and docs off,
# and the package's own options. Its init files come from the package's install hooks.
br=packaging/buildroot/package/ata
read -ra br_opts <<<"$(make_var "$br/ata.mk" ATA_CONF_OPTS)"
build buildroot "$top" "" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_DOC=OFF -DBUILD_DOCS=OFF -DBUILD_EXAMPLE=OFF \
  -DBUILD_EXAMPLES=OFF -DBUILD_TEST=OFF -DBUILD_TESTS=OFF -DBUILD_TESTING=OFF "${br_opts[@]}"
[ -x "$br/S60ata" ] || fail "buildroot: no S60ata"
grep -q 'packaging/ata.service' "$br/ata.mk" || fail "buildroot: the systemd hook installs no unit"

# Yocto's cmake.bbclass: prefix /usr, install directories relative to it but the
# configuration's absolute, and the recipe's options; systemd.bbclass wants the unit in
# ${systemd_system_unitdir}, update-rc.d.bbclass the script in ${sysconfdir}/init.d.
yocto=packaging/yocto/recipes-connectivity/ata/ata_0.1.0.bb
yocto_raw=$(make_var "$yocto" EXTRA_OECMAKE)
read -ra yocto_opts <<<"${yocto_raw//\$\{systemd_system_unitdir\}//lib/systemd/system}"
build yocto "$top" "lib/systemd/system/ata.service etc/init.d/ata" -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_BINDIR=bin -DCMAKE_INSTALL_SBINDIR=sbin -DCMAKE_INSTALL_LIBEXECDIR=libexec \
  -DCMAKE_INSTALL_SYSCONFDIR=/etc -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_INSTALL_DATAROOTDIR=share \
  -DCMAKE_INSTALL_SO_NO_EXE=0 "${yocto_opts[@]}"
for v in 'inherit cmake systemd update-rc.d' 'SYSTEMD_SERVICE:${PN} = "ata.service"' \
  'INITSCRIPT_NAME = "ata"'; do
  grep -qF "$v" "$yocto" || fail "yocto: the recipe lacks '$v'"
done
grep -q '^ExecStart=/usr/sbin/ata$' "$work/yocto-stage/lib/systemd/system/ata.service" ||
  fail "yocto: the unit does not start /usr/sbin/ata"

# OpenWrt's cmake.mk on the files its Build/Prepare copies, then its Package/ata/install takes
# files from the installed tree: each must be there.
ow=packaging/openwrt/ata
osrc=$work/openwrt-src
rm -rf "$osrc"
mkdir -p "$osrc"
read -ra copied <<<"$(awk '/^define Build\/Prepare/ {on = 1; next} on && /^endef/ {exit} on' "$ow/Makefile" |
  tr -d '\\\t' | sed 's/\$(CP)//; s#\$(PKG_BUILD_DIR)/##; s#\$(ATA_SOURCE_DIR)/##g' | tr '\n' ' ')"
(cd "$top" && cp -r "${copied[@]}" "$osrc/")
read -ra ow_opts <<<"$(make_var "$ow/Makefile" CMAKE_OPTIONS)"
build openwrt "$osrc" "" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release "${ow_opts[@]}"
while IFS= read -r f; do
  [ -e "$work/openwrt-stage/$f" ] || fail "openwrt: Package/ata/install takes $f, not installed"
done < <(sed -n 's#.*$(PKG_INSTALL_DIR)/\([^ ]*\).*#\1#p' "$ow/Makefile")
[ -x "$ow/files/ata.init" ] || fail "openwrt: no init script"
grep -q 'USE_PROCD=1' "$ow/files/ata.init" || fail "openwrt: the init script is not procd's"

echo "recipes: buildroot, yocto and openwrt builds ok in $((SECONDS - start)) s"
