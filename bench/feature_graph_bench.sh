#!/usr/bin/env bash
# Active regions per second through the feature-graph assembler
# (FeatureGraphAssembler: locus features, selection, scaffolds and colours,
# haplotype CIGARs) and then Trimmer, on one core, on seeded simulated
# regions with aligned reads.  No peer tool assembles alone; the
# read-threading assembler runs on the same regions in the same run, and the
# ratio of the two times is printed, with the share of regions whose
# candidates hold the true alternative haplotype.
#
#   bench/feature_graph_bench.sh [regions] [reference length] [reads] [read length]
#
# Builds the assembler library in $BUILD_DIR (default build-release, Release)
# and bench/feature_graph_bench.cpp against it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-release}
dir=${BENCH_DIR:-/tmp/ravelith-feature-graph-bench}
mkdir -p "$dir"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVELITH_TESTS=OFF >/dev/null
fi
ninja -C "$build" rv_algo_assembler rv_readdata rv_base >"$dir/build.log" 2>&1 || { tail -20 "$dir/build.log" >&2; exit 1; }
prog=$dir/feature_graph_bench
c++ -std=c++20 -O2 -I"$top/variant/src" "$top/bench/feature_graph_bench.cpp" -o "$prog" \
  "$build/variant/librv_algo_assembler.a" "$build/variant/librv_readdata.a" "$build/variant/librv_base.a" \
  -ldeflate -lz -lssl -lcrypto -lpthread -ldl
"$prog" "${1:-2000}" "${2:-400}" "${3:-100}" "${4:-150}"
