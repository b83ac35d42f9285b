#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) in
# build-fuzz and runs them one after the other, sharing the given number of seconds (default 90)
# evenly. Each target starts from its seed inputs in tests/fuzz/corpus/<target> (read only) and
# grows its own corpus in build-fuzz/corpus/<target>. A crash, sanitizer report or broken property
# fails the script; the input that caused it is left in build-fuzz as <target>-crash-....
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-90}
targets=(fuzz_framing fuzz_deliver_sm fuzz_tlv_list fuzz_http_request_reader fuzz_basic_auth
  fuzz_submit_json fuzz_config fuzz_receipt_mo fuzz_split_message)
each=$(( seconds / ${#targets[@]} ))
if [ "$each" -lt 1 ]; then each=1; fi

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DRELVANE_FUZZ=ON -DRELVANE_TESTS=OFF -DRELVANE_BENCH=OFF
cmake --build build-fuzz -j2 --target "${targets[@]}"

seeds=$PWD/tests/fuzz/corpus
for t in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$t
  mkdir -p "$corpus"
  options=(-max_total_time="$each" -print_final_stats=1 -artifact_prefix="$t-")
  # The readers under test echo requests and print log lines on standard output; only libFuzzer's
  # own report on standard error is worth keeping.
  options+=(-close_fd_mask=1)
  if [ -f "tests/fuzz/$t.dict" ]; then options+=(-dict="$PWD/tests/fuzz/$t.dict"); fi
  seedDir=()
  if [ -d "$seeds/$t" ]; then seedDir=("$seeds/$t"); fi
  echo "== $t for ${each}s"
  (cd build-fuzz && "./tests/fuzz/$t" "${options[@]}" "corpus/$t" "${seedDir[@]}")
done
