#!/usr/bin/env bash
# Builds the fuzz targets with clang (address + undefined-behaviour sanitizers,
# every report fatal) and runs each for a bounded time on its seed corpus.
# Any crash, leak, sanitizer report, time-out or broken check fails the script;
# the input that did it is saved in $BUILD_DIR/fuzz/findings/.
#
# Usage: fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]
#   BUILD_DIR (default build-fuzz), JOBS (default 2), WORKERS (default 1: one
#   fuzzing process per target; more runs that many at once, -jobs=-workers=N,
#   and sums their executions), SIDE_BY_SIDE (1: the targets run at the same
#   time after one build, each report printed whole).
# Reproduce a finding: $BUILD_DIR/fuzz/<target> <finding file>
set -euo pipefail
cd "$(dirname "$0")/.."
SECS="${1:-60}"
shift || true
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then TARGETS=(kit_open_fuzz kit_container_fuzz config_read_fuzz config_roundtrip_fuzz
    text_convert_fuzz); fi
B="${BUILD_DIR:-build-fuzz}"
JOBS="${JOBS:-2}"
WORKERS="${WORKERS:-1}"

if [ "${FUZZ_BUILT:-0}" != 1 ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$B" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORN_FUZZ=ON -DVORN_SANITIZE=address,undefined,fuzzer-no-link \
    -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=all" >/dev/null
  cmake --build "$B" -j"$JOBS" --target "${TARGETS[@]}"
fi

if [ "${SIDE_BY_SIDE:-0}" = 1 ] && [ ${#TARGETS[@]} -gt 1 ]; then
  # One run of this script per target, all at once; their reports in order.
  mkdir -p "$B/fuzz"
  pids=()
  for t in "${TARGETS[@]}"; do
    FUZZ_BUILT=1 SIDE_BY_SIDE=0 BUILD_DIR="$B" "$0" "$SECS" "$t" >"$B/fuzz/$t.report" 2>&1 &
    pids+=($!)
  done
  status=0
  for i in "${!TARGETS[@]}"; do
    wait "${pids[$i]}" || status=1
    cat "$B/fuzz/${TARGETS[$i]}.report"
  done
  exit $status
fi

# Leaks are checked after every input; a sanitizer report aborts at once.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
B="$(cd "$B" && pwd)"  # absolute: the workers run in a directory of their own
ROOT="$PWD"
findings="$B/fuzz/findings"
mkdir -p "$findings"
status=0
for t in "${TARGETS[@]}"; do
  # New inputs go to the build tree; the seeds in the repository stay as they are.
  work="$B/fuzz/corpus-$t"
  mkdir -p "$work"
  log="$B/fuzz/$t.log"
  echo "== $t for ${SECS}s, $WORKERS worker(s)"
  parallel=()
  rundir="$ROOT"
  if [ "$WORKERS" -gt 1 ]; then
    # Each worker logs to fuzz-N.log in the directory it runs in.
    rundir="$B/fuzz/logs-$t"
    rm -rf "$rundir"
    mkdir -p "$rundir"
    parallel=(-jobs="$WORKERS" -workers="$WORKERS")
  fi
  # -malloc_limit_mb: no input of a few KiB may make the readers allocate much.
  if (cd "$rundir" && exec "$B/fuzz/$t" "${parallel[@]}" -max_total_time="$SECS" \
        -timeout=20 -malloc_limit_mb=256 -rss_limit_mb=2560 -print_final_stats=1 \
        -artifact_prefix="$findings/$t-" "$work" "$ROOT/fuzz/corpus/$t") \
      >"$log" 2>&1 && ! grep -qs -E 'ERROR: libFuzzer|SUMMARY: ' "$rundir"/fuzz-*.log; then
    if [ "$WORKERS" -gt 1 ]; then
      awk '/^stat::number_of_executed_units:/ { n += $2; w += 1 }
           END { printf "   executions: %d in %d workers\n", n, w }' "$rundir"/fuzz-*.log
      cat "$rundir"/fuzz-*.log >>"$log"
    fi
    grep -E '^(#[0-9]+[[:space:]]+(INITED|DONE)[[:space:]]|stat::|Done )' "$log" || true
    echo "   corpus: $(find "$work" -type f | wc -l) inputs in the working corpus"
  else
    status=1
    if [ "$WORKERS" -gt 1 ]; then cat "$rundir"/fuzz-*.log >>"$log"; fi
    echo "!! $t failed; the end of its log ($log):"
    tail -n 80 "$log"
    ls -l "$findings" | grep -- "$t-" || true
  fi
done
exit $status
