#!/usr/bin/env bash
# Times the recovery of an interrupted installation of COUNT files (default
# 100 000) against that installation, ROUNDS times (default 3): the undo of a
# run cut after its placing and before its commit, and the completion of one
# cut after its commit (bench/recovery_bench.cpp). Prints each round, then
# the medians.
# Usage: bench/recovery.sh [ROUNDS] [COUNT]
# Environment: BENCH_BUILD build directory (default build), BENCH_DIR work
# directory (default /tmp/vornbench-recovery; room for three trees of COUNT
# small files and the kit: about 1.5 GB for 100 000 on ext4).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BENCH_BUILD:-build}"
ROUNDS="${1:-3}"
COUNT="${2:-100000}"
WORK="${BENCH_DIR:-/tmp/vornbench-recovery}"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$BUILD" -j"${BENCH_JOBS:-$(nproc)}" --target recovery_bench >/dev/null
results=()
for round in $(seq "$ROUNDS"); do
  rm -rf "$WORK"
  line=$("$BUILD/bench/recovery_bench" "$COUNT" "$WORK")
  echo "round $round: install_s undo_recovery_s complete_recovery_s = $line"
  results+=("$line")
  rm -rf "$WORK"
  sync
done
printf '%s\n' "${results[@]}" | python3 -c '
import statistics, sys
rows = [list(map(float, l.split())) for l in sys.stdin if l.strip()]
med = [statistics.median(c) for c in zip(*rows)]
lo = [min(c) for c in zip(*rows)]
hi = [max(c) for c in zip(*rows)]
names = ("installation", "recovery, undo (cut before the commit)", "recovery, completion (cut after it)")
for n, m, a, b in zip(names, med, lo, hi):
    print("%-40s %.2f s (%.2f-%.2f)" % (n, m, a, b))
print("undo / installation %.2f, completion / installation %.2f" % (med[1] / med[0], med[2] / med[0]))
'
