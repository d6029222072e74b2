#!/usr/bin/env bash
# CRAM decoding speed of our decoder beside `samtools view -c` on the same
# CRAM files, at 1 and N threads.
#
#   bench/cram_decode_bench.sh [reads] [threads]
#
# Simulates about `reads` (default 3000000) 2x100 paired reads with
# bench/simulate_bench_bam.sh in $BENCH_DIR (default
# /tmp/ravelith-cram-decode-bench; kept for reruns), converts the BAM with
# samtools to CRAM 3.0 and 2.1 against the reference, builds rv_cram in
# $BUILD_DIR (default build-release, Release) and bench/cram_decode_bench.cpp
# against it, and times, for each file and thread count:
#   ours      every record decoded to bam1_t, bases rebuilt against the
#             reference, MD/NM regenerated (the default); N threads decode
#             N runs of containers through their own handles and clones of
#             the reference cache
#   samtools  samtools view -c (1 thread), samtools view -c -@N
# and checks that both count the BAM's records.  Figures are seconds (best of
# $BENCH_REPEAT, default 3) and the ratio samtools / ours (above 1: ours is
# faster).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
reads=${1:-3000000}
threads=${2:-${BENCH_THREADS:-8}}
build=${BUILD_DIR:-$top/build-release}
dir=${BENCH_DIR:-/tmp/ravelith-cram-decode-bench}
repeat=${BENCH_REPEAT:-3}
mkdir -p "$dir"
for t in samtools bwa art_illumina; do
  command -v "$t" >/dev/null || { echo "$t not installed" >&2; exit 1; }
done

source "$top/bench/simulate_bench_bam.sh"
simulate_bench_bam "$dir" "$reads" "$threads"

for v in 3.0 2.1; do
  out=$dir/in.$v.cram
  if [ ! -s "$out" ] || [ "$out" -ot "$dir/in.bam" ]; then
    samtools view -C -@"$threads" --no-PG -T "$dir/ref.fa" --output-fmt-option version=$v -o "$out" "$dir/in.bam"
  fi
done

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVELITH_TESTS=OFF >/dev/null
fi
ninja -C "$build" rv_cram rv_readdata rv_http rv_base >"$dir/build.log" 2>&1 || { tail -20 "$dir/build.log" >&2; exit 1; }
prog=$dir/cram_decode_bench
c++ -std=c++20 -O2 -I"$top/variant/src" "$top/bench/cram_decode_bench.cpp" -o "$prog" \
  -Wl,--start-group "$build/variant/librv_cram.a" "$build/variant/librv_readdata.a" \
  "$build/variant/librv_http.a" "$build/variant/librv_base.a" -Wl,--end-group \
  -ldeflate -lz -lbz2 -llzma -llmdb -lssl -lcrypto -lpthread -ldl

want=$(samtools view -c -@"$threads" "$dir/in.bam")
best() { sort -g | head -1; }
secs() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); echo "$t0 $t1" | awk '{print $2 - $1}'; }

printf "%-8s %8s %10s %12s %8s\n" "file" "threads" "ours s" "samtools s" "ratio"
for v in 3.0 2.1; do
  cram=$dir/in.$v.cram
  cat "$cram" "$dir/ref.fa" > /dev/null  # warm the page cache
  for t in 1 "$threads"; do
    got=$("$prog" "$cram" "$dir/ref.fa" "$t" | awk '{print $1}')
    [ "$got" = "$want" ] || { echo "ours counted $got records of $cram, the BAM holds $want" >&2; exit 1; }
    sam=$(samtools view -c $([ "$t" = 1 ] || echo "-@$t") -T "$dir/ref.fa" "$cram")
    [ "$sam" = "$want" ] || { echo "samtools counted $sam records of $cram, the BAM holds $want" >&2; exit 1; }
    ours=$(for i in $(seq "$repeat"); do "$prog" "$cram" "$dir/ref.fa" "$t" | awk '{print $2}'; done | best)
    theirs=$(for i in $(seq "$repeat"); do
               secs samtools view -c $([ "$t" = 1 ] || echo "-@$t") -T "$dir/ref.fa" "$cram"; done | best)
    printf "%-8s %8s %10.2f %12.2f %8.2f\n" "$v" "$t" "$ours" "$theirs" \
      "$(awk -v a="$theirs" -v b="$ours" 'BEGIN { print a / b }')"
  done
done
printf "records: %s; files: 3.0 %d bytes, 2.1 %d bytes\n" "$want" \
  "$(stat -c %s "$dir/in.3.0.cram")" "$(stat -c %s "$dir/in.2.1.cram")"
