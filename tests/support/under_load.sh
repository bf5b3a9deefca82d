#!/usr/bin/env bash
# Runs the whole suite as users and CI meet it at their worst: every core busy
# with a CPU hog, the tests side by side (ctest -j$(nproc)), and the limits of a
# desktop session (1 024 open files, umask 022). A test that passes only on a
# quiet machine with generous limits fails here.
#
#   tests/support/under_load.sh [RUNS]   # default 1; stops at the first failed run
#
# BUILD_DIR names the build to test (default build/, made by tools/build.sh if
# missing); further ctest arguments go in CTEST_ARGS (e.g. CTEST_ARGS="-R e2e").
set -euo pipefail
cd "$(dirname "$0")/../.."
runs="${1:-1}"
build="${BUILD_DIR:-build}"
jobs="$(nproc)"

tools/install_deps.sh
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  BUILD_DIR="$build" tools/build.sh
fi

# One hog per core for as long as the runs take; it goes when this script does.
stress-ng --cpu "$jobs" --timeout 0 --quiet &
hog=$!
trap 'kill "$hog" 2>/dev/null; wait "$hog" 2>/dev/null || true' EXIT

# A desktop's soft limit; the hard one may stay higher, as it does there.
ulimit -S -n 1024
umask 022

passed=0
for run in $(seq 1 "$runs"); do
  start=$(date +%s)
  echo "== run $run of $runs: ctest -j$jobs under load $(cut -d' ' -f1 /proc/loadavg)," \
       "ulimit -n $(ulimit -n), umask $(umask)"
  # shellcheck disable=SC2086
  if (cd "$build" && ctest --output-on-failure -j"$jobs" ${CTEST_ARGS:-}); then
    passed=$((passed + 1))
    echo "== run $run passed in $(($(date +%s) - start)) s"
  else
    echo "== run $run FAILED after $(($(date +%s) - start)) s ($passed passed before it)"
    exit 1
  fi
done
echo "== $passed of $runs runs passed under load"
