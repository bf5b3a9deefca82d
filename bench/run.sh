#!/usr/bin/env bash
# Benchmarks the installer against tar, unzip and the durable anchors (tar + sync,
# tar over older files, dpkg -i first install and upgrade) on the same payloads, in one
# run, and writes the table to docs/performance.md.
# Usage: bench/run.sh [ROUNDS]   (default 5)
# The recovery of an interrupted installation has a bench of its own, slower
# (three installations of 100 000 files a round): bench/recovery.sh.
# Environment: BENCH_BUILD build directory (default build), BENCH_JOBS parallel
# build jobs (default: all cores), BENCH_DIR work directory (default
# /tmp/vornbench; needs about 1 GiB).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BENCH_BUILD:-build}"
tools/install_deps.sh
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$BUILD" -j"${BENCH_JOBS:-$(nproc)}" --target engine_bench inflate_bench launcher_bench vornkit vornsetup >/dev/null
BENCH_BUILD="$BUILD" exec python3 bench/bench.py --rounds "${1:-5}" --out docs/performance.md
