#!/usr/bin/env bash
# Active regions per second through the k-mer graph steps (read threading at
# k = 10 and 25, cycle check, fixed or adaptive chain pruning, reference
# clean-up, conversion to a sequence graph) on one core, on seeded simulated
# regions.  No peer tool does these steps alone, so the figures stand by
# themselves: regions per second and milliseconds per region.
#
#   bench/kmer_graph_bench.sh [regions] [reference length] [reads] [read length]
#
# Builds the assembler library in $BUILD_DIR (default build-release, Release)
# and bench/kmer_graph_bench.cpp against it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-release}
dir=${BENCH_DIR:-/tmp/ravelith-kmer-graph-bench}
mkdir -p "$dir"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVELITH_TESTS=OFF >/dev/null
fi
ninja -C "$build" rv_algo_assembler rv_base >"$dir/build.log" 2>&1 || { tail -20 "$dir/build.log" >&2; exit 1; }
prog=$dir/kmer_graph_bench
c++ -std=c++20 -O2 -I"$top/variant/src" "$top/bench/kmer_graph_bench.cpp" -o "$prog" \
  "$build/variant/librv_algo_assembler.a" "$build/variant/librv_base.a" \
  -ldeflate -lz -lssl -lcrypto -lpthread -ldl
"$prog" "${1:-2000}" "${2:-400}" "${3:-100}" "${4:-150}"
