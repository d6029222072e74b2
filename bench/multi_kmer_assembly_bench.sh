#!/usr/bin/env bash
# Active regions per second through the multi-k-mer assembler (direct and
# co-aligned CIGARs) against the read-threading assembler (k = 10 and 25) on
# the same seeded simulated regions, one core, with the time ratio.  No peer
# tool assembles alone: the read-threading assembler is the yardstick.
#
#   bench/multi_kmer_assembly_bench.sh [regions] [reference length] [reads] [read length]
#
# Builds the assembler library in $BUILD_DIR (default build-release, Release)
# and bench/multi_kmer_assembly_bench.cpp against it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-release}
dir=${BENCH_DIR:-/tmp/ravelith-multi-kmer-assembly-bench}
mkdir -p "$dir"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVELITH_TESTS=OFF >/dev/null
fi
ninja -C "$build" rv_algo_assembler rv_readdata rv_base >"$dir/build.log" 2>&1 || { tail -20 "$dir/build.log" >&2; exit 1; }
prog=$dir/multi_kmer_assembly_bench
c++ -std=c++20 -O2 -I"$top/variant/src" "$top/bench/multi_kmer_assembly_bench.cpp" -o "$prog" \
  "$build/variant/librv_algo_assembler.a" "$build/variant/librv_readdata.a" "$build/variant/librv_base.a" \
  -ldeflate -lz -lssl -lcrypto -lpthread -ldl
"$prog" "${1:-1000}" "${2:-400}" "${3:-100}" "${4:-150}"
