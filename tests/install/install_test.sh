#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a small consumer against it,
# once through the CMake package and once through pkg-config.
# Usage: install_test.sh BUILD_DIR C_COMPILER [SANITIZER_FLAGS]
set -euo pipefail
build=$1
cc=$2
flags=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

fail() { echo "install test: $*" >&2; exit 1; }
for file in include/kvtpng32.h include/kvtpng32_platform.h bin/kvtpng share/man/man1/kvtpng.1.gz share/doc/kvtpng/copyright; do
  [[ -f $prefix/$file ]] || fail "missing $file"
done
config=$(find "$prefix" -name kvtpng32Config.cmake)
pc=$(find "$prefix" -name kvtpng32.pc)
library=$(find "$prefix" -name 'libkvtpng32.so.*.*')
[[ -n $config && -n $pc && -n $library ]] || fail "missing package files or library"
[[ -L $(dirname "$library")/libkvtpng32.so ]] || fail "missing the libkvtpng32.so link"
if find "$prefix" -name '*.a' | grep -q .; then fail "a static library was installed"; fi

# The installed tool finds the installed library by itself.
"$prefix/bin/kvtpng" --version | grep -q '^kvtpng ' || fail "the installed tool does not run"

# CMake: find_package(kvtpng32) and the imported target.
cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/cmake.log" || { cat "$work/cmake.log"; fail "the CMake consumer does not configure"; }
cmake --build "$work/cmake" >>"$work/cmake.log" ||
  { cat "$work/cmake.log"; fail "the CMake consumer does not build"; }
"$work/cmake/consumer"

# pkg-config.
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
[[ $(pkg-config --modversion kvtpng32) == "$(sed -n 's/^Version: //p' "$pc")" ]] ||
  fail "pkg-config does not see the package"
# shellcheck disable=SC2046,SC2086
"$cc" $flags "$here/consumer/consumer.c" -o "$work/pkg-consumer" $(pkg-config --cflags --libs kvtpng32)
LD_LIBRARY_PATH=$(pkg-config --variable=libdir kvtpng32) "$work/pkg-consumer"
echo "install test: passed"
