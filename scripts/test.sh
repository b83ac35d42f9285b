#!/usr/bin/env bash
# Runs every test from scratch: installs what is missing, builds a plain and a sanitized build
# (AddressSanitizer + UndefinedBehaviorSanitizer), runs the suite in both, then the fuzzers briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

scripts/install-deps.sh

build_and_test() {  # dir, cmake args...
  local dir=$1
  shift
  rm -rf "$dir"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600)
}

echo "== plain build"
build_and_test build
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build-asan -DRELVANE_SANITIZE=ON -DRELVANE_BENCH=OFF

if [ -f tests/fuzz/CMakeLists.txt ]; then
  echo "== fuzzers"
  scripts/fuzz.sh "${RELVANE_FUZZ_SECONDS:-60}"
fi
