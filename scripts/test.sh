#!/usr/bin/env bash
# Runs every test from scratch: installs what is missing, builds a plain and a sanitized build
# (AddressSanitizer + UndefinedBehaviorSanitizer) and runs the whole suite in both, runs the
# multi-threaded subsystems' tests under ThreadSanitizer, then the fuzzers for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
passed=0

scripts/install-deps.sh

build_and_test() {  # dir, cmake args...
  local dir=$1
  shift
  rm -rf "$dir"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600) | tee "$dir/ctest.out"
  local count
  count=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$dir/ctest.out" | tail -n 1)
  passed=$((passed + ${count:-0}))
}

echo "== plain build"
build_and_test build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build-asan -DRELVANE_SANITIZE=ON -DRELVANE_BENCH=OFF

# The subsystems where threads meet: the log writer, the protocol layer, the worker pool, the message
# store, both SMPP clients, the HTTP layer and the metrics registry.
echo "== ThreadSanitizer build"
tsan_suites=(log smpp workers store smpp_tx smpp_rx http metrics)
rm -rf build-tsan
cmake -S "$root" -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELVANE_TSAN=ON -DRELVANE_BENCH=OFF
cmake --build build-tsan -j"$jobs" --target $(printf 'relvane_%s_tests ' "${tsan_suites[@]}")
for suite in "${tsan_suites[@]}"; do
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "build-tsan/tests/relvane_${suite}_tests" \
    | tee "build-tsan/$suite.out" | grep -E '^\[ *(PASSED|FAILED|SKIPPED) *\]|ThreadSanitizer' || true
  count=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "build-tsan/$suite.out")
  if [ -z "$count" ] || grep -q '^\[  FAILED  \]' "build-tsan/$suite.out"; then
    echo "ThreadSanitizer run of $suite failed"
    exit 1
  fi
  passed=$((passed + count))
done

if [ -f tests/fuzz/CMakeLists.txt ]; then
  echo "== fuzzers"
  scripts/fuzz.sh "${RELVANE_FUZZ_SECONDS:-90}"
fi

echo "all suites: $passed passed, 0 failed"
