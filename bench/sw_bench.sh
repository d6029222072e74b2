#!/usr/bin/env bash
# Smith-Waterman cells per second on one core: the seven engines (scalar,
# SSE2, SSE4.1 of both families, and the reference engine) and the AR
# family's stitched batches, beside Debian's parasail (semi-global with and
# without traceback) and SSW (local with CIGAR) on the same seeded pairs.
#
#   bench/sw_bench.sh [pairs] [rounds] [reference length]
#
# Builds the assembler library in $BUILD_DIR (default build-release,
# Release) and bench/sw_bench.cpp against it and the two peers.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-release}
dir=${BENCH_DIR:-/tmp/ravelith-sw-bench}
mkdir -p "$dir"
[ -f /usr/include/parasail.h ] && [ -f /usr/include/ssw.h ] ||
  { echo "parasail and ssw not installed (Debian packages libparasail-dev libssw-dev)" >&2; exit 1; }

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVELITH_TESTS=OFF >/dev/null
fi
ninja -C "$build" rv_algo_assembler rv_base >"$dir/build.log" 2>&1 || { tail -20 "$dir/build.log" >&2; exit 1; }
prog=$dir/sw_bench
c++ -std=c++20 -O2 -I"$top/variant/src" "$top/bench/sw_bench.cpp" -o "$prog" \
  "$build/variant/librv_algo_assembler.a" "$build/variant/librv_base.a" \
  $(pkg-config --libs parasail-1) -lssw -ldeflate -lz -lssl -lcrypto -lpthread -ldl
"$prog" "${1:-400}" "${2:-3}" "${3:-320}"
