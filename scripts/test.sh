#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
build=${BUILD_DIR:-$top/build}
BUILD_DIR=$build "$top/scripts/build.sh" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVELITH_TESTS=ON
cd "$build"
ctest -j "$(nproc)" --output-on-failure --timeout 900
# Thread-pool tests again under ThreadSanitizer (a small separate build).
if [ -x "$top/scripts/tsan.sh" ]; then "$top/scripts/tsan.sh"; fi
