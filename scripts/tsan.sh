#!/usr/bin/env bash
# Builds the concurrency tests (thread pool, timers, pool-compressed BGZF,
# LMDB name lists read by many threads) with ThreadSanitizer in a separate
# build directory (build-tsan, or $TSAN_BUILD_DIR) and runs them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TSAN_BUILD_DIR:-$top/build-tsan}
# test target and the gtest filter it runs under the sanitizer
tests=(
  "base_coop_test:-*DeathTest*"
  "base_timer_test:*"
  "readdata_io_bgzf_test:*Async*"
  "readdata_string_set_test:*ManyThreads*"
)
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DRAVELITH_TSAN=ON -DRAVELITH_TESTS=ON -DRAVELITH_TEST_PER_FILE=ON >/dev/null
targets=()
for t in "${tests[@]}"; do targets+=("${t%%:*}"); done
cmake --build "$build" -j "${TSAN_JOBS:-$(nproc)}" --target "${targets[@]}"
# A test that skips here (or a filter that matches nothing) has checked
# nothing under the sanitizer: that fails the run.
for t in "${tests[@]}"; do
  out=$(TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$top/scripts/tsan.supp ${TSAN_OPTIONS:-}" \
    "$build/variant/${t%%:*}" --gtest_filter="${t#*:}" 2>&1) || { echo "$out"; exit 1; }
  if grep -q '^\[  SKIPPED \]' <<<"$out" || ! grep -q '^\[  PASSED  \] [1-9]' <<<"$out"; then
    echo "$out"
    echo "tsan.sh: ${t%%:*} (${t#*:}) skipped tests or ran none" >&2
    exit 1
  fi
done
