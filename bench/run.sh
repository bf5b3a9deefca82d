#!/usr/bin/env bash
# Benchmarks the installer against tar and unzip on the same payloads, in one
# run, and writes the table to docs/performance.md. Usage: bench/run.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install_deps.sh
tools/build.sh
cmake --build build --target engine_bench vornkit vornsetup -j"$(nproc)" >/dev/null
exec python3 bench/bench.py --rounds "${1:-5}" --out docs/performance.md
