#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) in
# build-fuzz and runs each for a third of the given number of seconds (default 60 in all).
# A crash or sanitizer report fails the script; the input that caused it is left in build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
each=$(( seconds / 3 ))
if [ "$each" -lt 1 ]; then each=1; fi
targets=(fuzz_framing fuzz_deliver_sm fuzz_tlv_list)

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DRELVANE_FUZZ=ON -DRELVANE_TESTS=OFF -DRELVANE_BENCH=OFF
cmake --build build-fuzz -j2 --target "${targets[@]}"

for t in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$t
  mkdir -p "$corpus"
  echo "== $t for ${each}s"
  (cd build-fuzz && "./tests/fuzz/$t" -max_total_time="$each" -print_final_stats=1 \
    -artifact_prefix="$t-" "corpus/$t")
done
