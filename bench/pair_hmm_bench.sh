#!/usr/bin/env bash
# Pair-HMM cell updates per second on one core for each of the twelve
# engines (plain, SSE4.1 and AVX; float and double; read-row and
# haplotype-row layouts), 150-base reads against 300-600-base haplotypes.
# No peer tool: the plain float engine "frh" is the baseline of the ratios.
#
#   bench/pair_hmm_bench.sh [reads] [families] [haplotypes per family] [seconds per figure]
#
# Builds the libraries in $BUILD_DIR (default build-release, Release) and
# bench/pair_hmm_bench.cpp against them, then runs on one core.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-release}
dir=${BENCH_DIR:-/tmp/ravelith-phmm-bench}
mkdir -p "$dir"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVELITH_TESTS=OFF >/dev/null
fi
libs="rv_algo_hapcall rv_algo rv_readdata rv_http rv_base"
ninja -C "$build" $libs >"$dir/build.log" 2>&1 || { tail -20 "$dir/build.log" >&2; exit 1; }
prog=$dir/pair_hmm_bench
archives=()
for l in $libs rv_cram; do
  [ -f "$build/variant/lib$l.a" ] && archives+=("$build/variant/lib$l.a")
done
c++ -std=c++20 -O2 -I"$top/variant/src" "$top/bench/pair_hmm_bench.cpp" -o "$prog" \
  -Wl,--start-group "${archives[@]}" -Wl,--end-group \
  $(pkg-config --libs libdeflate lmdb) -lz -lbz2 -llzma -lssl -lcrypto -lpthread -ldl
# One core: the figures are per core.
cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[,-].*//')
taskset -c "$cpu" "$prog" "${1:-200}" "${2:-20}" "${3:-8}" "${4:-1.0}"
