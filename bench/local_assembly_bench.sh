#!/usr/bin/env bash
# Active regions per second through the whole read-threading assembly
# (HCLocalAssembler: k-mer graphs at k = 10 and 25, pruning, dangling ends,
# simplification, best paths, haplotype CIGARs) on one core, on seeded
# simulated regions.  No peer tool assembles alone, so the figures stand by
# themselves: regions per second, milliseconds and haplotypes per region.
#
#   bench/local_assembly_bench.sh [regions] [reference length] [reads] [read length]
#
# Builds the assembler library in $BUILD_DIR (default build-release, Release)
# and bench/local_assembly_bench.cpp against it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-release}
dir=${BENCH_DIR:-/tmp/ravelith-local-assembly-bench}
mkdir -p "$dir"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVELITH_TESTS=OFF >/dev/null
fi
ninja -C "$build" rv_algo_assembler rv_readdata rv_base >"$dir/build.log" 2>&1 || { tail -20 "$dir/build.log" >&2; exit 1; }
prog=$dir/local_assembly_bench
c++ -std=c++20 -O2 -I"$top/variant/src" "$top/bench/local_assembly_bench.cpp" -o "$prog" \
  "$build/variant/librv_algo_assembler.a" "$build/variant/librv_readdata.a" \
  "$build"/variant/librv_readdata_{vcf,fasta,bam,index,interval,io}.a "$build/variant/librv_base.a" \
  -ldeflate -lz -lssl -lcrypto -lpthread -ldl
"$prog" "${1:-2000}" "${2:-400}" "${3:-100}" "${4:-150}"
