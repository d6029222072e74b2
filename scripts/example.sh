#!/usr/bin/env bash
# Installs what is missing, builds the release binary and runs the germline
# pipeline on the data in example/ (example/run_example.sh), printing a short
# summary of what it wrote; the outputs stay in build-release/example-out (or
# the directory given).  example/run_read_writer.sh is a smaller ReadWriter job.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
build=${BUILD_DIR:-$top/build-release}
BUILD_DIR=$build "$top/scripts/build.sh" -DCMAKE_BUILD_TYPE=Release -DRAVELITH_TESTS=OFF
exec "$top/example/run_example.sh" "$build/variant/driver" "${1:-$top/build-release/example-out}"
