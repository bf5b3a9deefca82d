#!/usr/bin/env bash
# Sanitizer builds of the test suites:
#   asan  every unit and bad-input test under AddressSanitizer (leaks included)
#         and UndefinedBehaviorSanitizer, in build-asan/ (the end-to-end tests
#         of the wizard, labelled e2e, are left to the plain build);
#   tsan  the tests of the state shared between threads (the engine's shared
#         state, install thread and installer run; the wizard flow with its
#         worker; the runtime's memory manager, spin mutex and mutex monitor;
#         the kit stream's hash that follows its read; the rollback's status
#         reads and backup removal on threads; the hand-over of work groups
#         to threads) under ThreadSanitizer, in build-tsan/.
# Any sanitizer report fails the test it occurs in and so the script.
# Usage: tests/reliability/sanitizers.sh [asan] [tsan]   (default: both)
#   JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/../.."
JOBS="${JOBS:-2}"
STEPS=("$@")
if [ ${#STEPS[@]} -eq 0 ]; then STEPS=(asan tsan); fi

# Address-space randomisation is switched off for the test processes: the
# sanitizers' fixed shadow layouts clash with the widest randomisation some
# kernels apply.
norandom() { setarch "$(uname -m)" -R "$@"; }

for step in "${STEPS[@]}"; do
  case "$step" in
    asan)
      echo "== AddressSanitizer + UndefinedBehaviorSanitizer: all unit and bad-input tests"
      cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVORN_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=all" >/dev/null
      cmake --build build-asan -j"$JOBS"
      (
        cd build-asan
        export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1
        export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
        norandom ctest --output-on-failure -j"$JOBS" -LE e2e
      )
      ;;
    tsan)
      echo "== ThreadSanitizer: engine, wizard flow, runtime, kit and rollback (the state shared between threads)"
      cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=thread >/dev/null
      cmake --build build-tsan -j"$JOBS" --target engine_tests wizard_tests runtime_tests \
        kit_tests rollback_tests platform_tests
      export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:exitcode=66
      for t in engine/engine_tests wizard/wizard_tests runtime/runtime_tests kit/kit_tests \
        rollback/rollback_tests; do
        (cd "build-tsan/$(dirname "$t")" && norandom "./$(basename "$t")" --gtest_brief=1)
      done
      (cd build-tsan/platform && norandom ./platform_tests --gtest_brief=1 --gtest_filter='WorkGroups.*')
      ;;
    *)
      echo "unknown step: $step (asan or tsan)" >&2
      exit 2
      ;;
  esac
done
