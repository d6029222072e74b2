#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
# The source folders include each other without a cycle (cheap: no build).
python3 "$top/scripts/include_graph.py" --self-test
python3 "$top/scripts/include_graph.py" --quiet
# Every function a header declares is called and every option field is read
# somewhere in the product, but the listed exceptions.
python3 "$top/scripts/wiring_check.py" --self-test
python3 "$top/scripts/wiring_check.py"
# Every user message is built with format_error, without a trailing line feed.
python3 "$top/scripts/error_messages.py" --self-test
python3 "$top/scripts/error_messages.py"
# The C and C++ files this change touches are formatted as .clang-format says.
"$top/scripts/check_format.sh" --self-test
"$top/scripts/check_format.sh"
build=${BUILD_DIR:-$top/build}
# Line tables only (-g1): backtraces keep their file and line, and the build
# of the many test executables takes a third less time and disk.
BUILD_DIR=$build "$top/scripts/build.sh" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVELITH_TESTS=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
cd "$build"
log=$build/Testing/ctest-output.txt
mkdir -p "$build/Testing"
# A build tree that has not run the tests yet gives ctest no test's length,
# and it starts them in the order they are defined: a long test started late
# holds the end of the run up alone.  The seconds each test of two seconds or
# more took in an earlier run (.ci/test_costs.txt, ctest's own format) let it
# start the longest first; ctest keeps the build tree's copy up to date.
costs=$build/Testing/Temporary/CTestCostData.txt
if [ ! -s "$costs" ] && [ -f "$top/.ci/test_costs.txt" ]; then
  mkdir -p "$build/Testing/Temporary"
  cp "$top/.ci/test_costs.txt" "$costs"
fi
status=0
# One job more than cores: about a tenth of the tests' time is spent waiting on
# the tools they run.
ctest -j "$(( $(nproc) + 1 ))" --output-on-failure --timeout 900 2>&1 | tee "$log" || status=$?
# A test skips only when a tool it needs is absent.  setup.sh installs every
# such tool, so in CI (CI=true) a skipped test is a fault of the setup and
# fails the run; elsewhere the skipped tests are listed.
skipped=$(grep -E '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
if [ -n "$skipped" ]; then
  echo "test.sh: $(grep -c . <<<"$skipped") tests skipped (reasons in $build/Testing/Temporary/LastTest.log):" >&2
  echo "$skipped" >&2
  if [ "${CI:-}" = true ]; then
    echo "test.sh: skipped tests fail the run in CI" >&2
    status=1
  fi
fi
[ "$status" -eq 0 ] || exit "$status"
# Thread-pool tests again under ThreadSanitizer (a small separate build).
if [ -x "$top/scripts/tsan.sh" ]; then "$top/scripts/tsan.sh"; fi
# Every fuzz target a few seconds from its seed corpus (a small separate clang
# build with AddressSanitizer).
if [ -x "$top/scripts/fuzz.sh" ]; then "$top/scripts/fuzz.sh"; fi
