#!/usr/bin/env bash
# The build a user installs from: `cmake --preset release` looks for no test framework
# (GoogleTest), makes no target of the tests, the benchmarks or the fuzzers, and compiles
# with the warnings on but none of them an error.
# Usage: release_preset_test.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "release preset test: $*" >&2
  exit 1
}

cmake -S "$source" --preset release -B "$work/build" >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log"
  fail "cmake --preset release fails"
}
if grep -i 'gtest' "$work/build/CMakeCache.txt"; then fail "the configure looked for GoogleTest"; fi
cmake --build "$work/build" --target help | sed -n 's/^\.\.\. //p' | grep -v '\.[ios]$' | sort \
  >"$work/targets.txt"
for target in kvtpng32 kvtpng install uninstall; do
  grep -qx "$target" "$work/targets.txt" || fail "no target $target: $(xargs <"$work/targets.txt")"
done
if grep -E 'test|gtest|fuzz|bench|host|example|fixtures|core' "$work/targets.txt"; then
  fail "the release build has these targets of the developers' builds"
fi
commands=$work/build/compile_commands.json
grep -q -- '-Wall' "$commands" || fail "compiled without the warnings"
if grep -o -- '-Werror[^ "]*' "$commands" | sort -u | grep .; then fail "warnings are errors"; fi
echo "release preset test: passed ($(wc -l <"$work/targets.txt") targets)"
