#!/usr/bin/env bash
# Builds the thread-pool tests with ThreadSanitizer in a separate build
# directory (build-tsan, or $TSAN_BUILD_DIR) and runs them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TSAN_BUILD_DIR:-$top/build-tsan}
tests=(base_coop_test base_timer_test)
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRAVELITH_TSAN=ON -DRAVELITH_TESTS=ON >/dev/null
# Only the pool's tests and what they link; the driver is not needed here.
objs=()
for t in "${tests[@]}"; do objs+=("variant/CMakeFiles/$t.dir/test/base/${t#base_}.cpp.o"); done
cmake --build "$build" -j "${TSAN_JOBS:-$(nproc)}" --target rv_base -- "${objs[@]}"
# Link by hand: test targets also wait for the driver, which this build skips.
for t in "${tests[@]}"; do
  ninja -C "$build" -t commands "$t" | tail -n 1 > "$build/link-$t.sh"
done
cd "$build"
for t in "${tests[@]}"; do
  sh "link-$t.sh"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    "$build/variant/$t" --gtest_filter='-*DeathTest*'
done
