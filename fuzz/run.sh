#!/usr/bin/env bash
# Builds the fuzz targets with clang (address + undefined-behaviour sanitizers)
# and runs each for a bounded time on its seed corpus. Any crash, leak or
# sanitizer report fails the script. Usage: fuzz/run.sh [SECONDS_PER_TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."
SECS="${1:-60}"
B=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$B" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORN_FUZZ=ON -DVORN_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
cmake --build "$B" -j"$(nproc)" --target kit_open_fuzz kit_container_fuzz config_read_fuzz
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
mkdir -p "$B/fuzz/findings"
for t in kit_open_fuzz kit_container_fuzz config_read_fuzz; do
  work="$B/fuzz/corpus-$t"
  mkdir -p "$work"
  echo "== $t for ${SECS}s"
  "$B/fuzz/$t" -max_total_time="$SECS" -print_final_stats=1 -artifact_prefix="$B/fuzz/findings/$t-" \
    "$work" "fuzz/corpus/$t" 2>&1 | tail -n 15
done
