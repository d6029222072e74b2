#!/usr/bin/env bash
# BGZF compression and decompression throughput of our streams at 1 and N
# threads, beside Debian's `bgzip -@N` on the same data.
#
#   bench/bgzf_bench.sh [megabytes] [threads]
#
# Builds rv_readdata in $BUILD_DIR (default build-release, Release) and the
# small program bench/bgzf_bench.cpp against it, generates `megabytes`
# (default 256) of VCF-like text with read-like sequences in $BENCH_DIR
# (default /tmp/ravelith-bgzf-bench; kept for reruns), then times:
#   compress   ours: synchronous (1 thread) and on a pool of N threads
#              bgzip -@1 and -@N (level 6 = the default of both)
#   decompress ours: one sequential reader, and N readers over N block ranges
#              bgzip -d -@1 and -@N of the same file
# and checks that bgzip decompresses our output to the input.  Figures are MB/s
# of uncompressed data.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mb=${1:-256}
threads=${2:-${BENCH_THREADS:-$(nproc)}}
build=${BUILD_DIR:-$top/build-release}
dir=${BENCH_DIR:-/tmp/ravelith-bgzf-bench}
mkdir -p "$dir"
command -v bgzip >/dev/null || { echo "bgzip not installed (Debian package tabix)" >&2; exit 1; }

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVELITH_TESTS=OFF >/dev/null
fi
ninja -C "$build" rv_readdata_io rv_http rv_base >"$dir/build.log" 2>&1 || { tail -20 "$dir/build.log" >&2; exit 1; }
prog=$dir/bgzf_bench
c++ -std=c++20 -O2 -I"$top/variant/src" "$top/bench/bgzf_bench.cpp" -o "$prog" \
  "$build/variant/librv_readdata_io.a" "$build/variant/librv_http.a" "$build/variant/librv_base.a" \
  -ldeflate -lz -llmdb -lssl -lcrypto -lpthread -ldl

data=$dir/data.txt
if [ ! -s "$data" ] || [ "$(cat "$dir/mb" 2>/dev/null)" != "$mb" ]; then
  echo "generating $mb MB in $data" >&2
  "$prog" gen "$data" $((mb * 1000000))
  echo "$mb" > "$dir/mb"
fi
bytes=$(stat -c %s "$data")
cat "$data" > /dev/null  # warm the page cache

secs() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); echo "$t0 $t1" | awk '{print $2 - $1}'; }
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }

printf "%-12s %8s %12s %12s\n" "operation" "threads" "ours MB/s" "bgzip MB/s"
for t in 1 "$threads"; do
  ours=$("$prog" compress "$data" "$dir/ours.gz" "$t" | awk '{print $1}')
  s=$(secs sh -c "bgzip -@$t -c '$data' > '$dir/bgzip.gz'")
  printf "%-12s %8s %12s %12s\n" compress "$t" "$ours" "$(rate "$s")"
  [ "$t" = 1 ] && cp "$dir/ours.gz" "$dir/ours1.gz"
done
cmp -s "$dir/ours.gz" "$dir/ours1.gz" || { echo "pool output differs from synchronous output" >&2; exit 1; }
bgzip -d -c "$dir/ours.gz" | cmp -s - "$data" || { echo "bgzip -d of our output differs from the input" >&2; exit 1; }
for t in 1 "$threads"; do
  ours=$("$prog" decompress "$dir/bgzip.gz" "$t" | awk '{print $1}')
  s=$(secs sh -c "bgzip -d -@$t -c '$dir/bgzip.gz' > /dev/null")
  printf "%-12s %8s %12s %12s\n" decompress "$t" "$ours" "$(rate "$s")"
done
printf "sizes: input %d, ours %d, bgzip %d bytes\n" "$bytes" "$(stat -c %s "$dir/ours.gz")" "$(stat -c %s "$dir/bgzip.gz")"
