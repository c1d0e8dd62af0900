#!/usr/bin/env bash
# Installs the build as a user does, twice:
#  - into a temporary prefix (`cmake --install --prefix`): kvtpng32.pc names that prefix,
#    nothing lands outside it, the installed tool finds the installed library, and a small
#    consumer builds against it through the CMake package and through pkg-config;
#  - into /usr/local under DESTDIR, as the README's install: exactly the files a user
#    expects (no static library, no Debian changelog), kvtpng32.pc with plain paths; then
#    the uninstall target leaves none of them.
# Usage: install_test.sh BUILD_DIR C_COMPILER [SANITIZER_FLAGS]
set -euo pipefail
build=$1
cc=$2
flags=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "install test: $*" >&2
  exit 1
}
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
libdir=$(cached CMAKE_INSTALL_LIBDIR)
version=$(cached CMAKE_PROJECT_VERSION)
config=$(cached CMAKE_BUILD_TYPE)
config=${config,,}

# What the install holds under PREFIX: its files and links, one a line, sorted.
expected_files() {
  local at=$1
  printf '%s\n' bin/kvtpng include/kvtpng32.h include/kvtpng32_platform.h \
    "$libdir/cmake/kvtpng32/kvtpng32Config.cmake" \
    "$libdir/cmake/kvtpng32/kvtpng32ConfigVersion.cmake" \
    "$libdir/cmake/kvtpng32/kvtpng32Targets-${config:-noconfig}.cmake" \
    "$libdir/cmake/kvtpng32/kvtpng32Targets.cmake" "$libdir/libkvtpng32.so" \
    "$libdir/libkvtpng32.so.${version%%.*}" "$libdir/libkvtpng32.so.$version" \
    "$libdir/pkgconfig/kvtpng32.pc" share/doc/kvtpng32/LICENSE share/man/man1/kvtpng.1 |
    sed "s|^|$at/|" | sort
}
found_files() { (cd "$1" && find . ! -type d | sed 's|^\./|/|' | sort); }
# kvtpng32.pc, as pkg-config reads it, for the install under PREFIX.
expect_pc() {
  local pc=$1 at=$2
  cmp -s - <(head -n 3 "$pc") <<EOF || fail "$pc begins [$(head -n 3 "$pc" | xargs)]"
prefix=$at
libdir=\${prefix}/$libdir
includedir=\${prefix}/include
EOF
  local said
  said=$(pkg-config --cflags --libs kvtpng32 | xargs)
  [[ $said == "-I$at/include -L$at/$libdir -lkvtpng32" ]] || fail "pkg-config says [$said] of $pc"
}

# ---- a prefix of its own -----------------------------------------------------------------
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
[[ $(found_files "$prefix" | sed "s|^|$prefix|") == "$(expected_files "$prefix")" ]] ||
  fail "$prefix holds [$(found_files "$prefix" | xargs)]"
if grep -v "^$prefix/" "$build/install_manifest.txt"; then fail "installed outside $prefix"; fi
pc=$prefix/$libdir/pkgconfig/kvtpng32.pc
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
expect_pc "$pc" "$prefix"

# The installed tool finds the installed library by itself.
"$prefix/bin/kvtpng" --version | grep -q '^kvtpng ' || fail "the installed tool does not run"

# CMake: find_package(kvtpng32) and the imported target.
cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/cmake.log" || {
  cat "$work/cmake.log"
  fail "the CMake consumer does not configure"
}
cmake --build "$work/cmake" >>"$work/cmake.log" || {
  cat "$work/cmake.log"
  fail "the CMake consumer does not build"
}
"$work/cmake/consumer"

# pkg-config.
[[ $(pkg-config --modversion kvtpng32) == "$version" ]] || fail "pkg-config does not see the package"
# shellcheck disable=SC2046,SC2086
"$cc" $flags "$here/consumer/consumer.c" -o "$work/pkg-consumer" $(pkg-config --cflags --libs kvtpng32)
LD_LIBRARY_PATH=$(pkg-config --variable=libdir kvtpng32) "$work/pkg-consumer"

# ---- /usr/local, staged under DESTDIR, and uninstalled -----------------------------------
export DESTDIR=$work/root
cmake --install "$build" --prefix /usr/local >"$work/install-local.log"
[[ $(found_files "$DESTDIR") == "$(expected_files /usr/local)" ]] ||
  fail "the install into /usr/local holds [$(found_files "$DESTDIR" | xargs)]"
export PKG_CONFIG_PATH=$DESTDIR/usr/local/$libdir/pkgconfig
expect_pc "$PKG_CONFIG_PATH/kvtpng32.pc" /usr/local
cmake --build "$build" --target uninstall >"$work/uninstall.log" || {
  cat "$work/uninstall.log"
  fail "the uninstall target failed"
}
left=$(found_files "$DESTDIR")
[[ -z $left ]] || fail "the uninstall target left [$(xargs <<<"$left")]"
if find "$DESTDIR" -name kvtpng32 | grep .; then fail "the uninstall target left these folders"; fi
echo "install test: passed"
