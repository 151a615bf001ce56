#!/usr/bin/env bash
# Sets up a fresh machine, then builds and runs the whole test suite three
# times: optimised, under AddressSanitizer + UndefinedBehaviorSanitizer, and
# under ThreadSanitizer.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/setup.sh"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp"

for mode in release asan tsan; do
  echo "== $mode build"
  "$ROOT/scripts/build.sh" "$mode"
  echo "== $mode tests"
  ctest --test-dir "$ROOT/build/$mode" --output-on-failure -j "${NARV_JOBS:-$(nproc)}" --timeout 900
done
echo "== all tests passed (release, asan and tsan)"
