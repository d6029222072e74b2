#!/usr/bin/env bash
# Wall time of the per-locus depth file of CoverageMetrics against
# `samtools depth -a` writing the same depths, on the same BAM with the same
# thread count, and whether the depths agree.  Wall and CPU times are printed:
# on a loaded machine the wall time of a multi-threaded run says little.
#
#   bench/coverage_bench.sh [driver] [reads]
#
# Simulates about `reads` (default 2,400,000, about 40x) paired 2x100 reads
# with art_illumina on a random 6 Mb reference, aligns them with bwa mem and
# sorts them (bench/simulate_bench_bam.sh); cached in $BENCH_DIR (default
# /tmp/ravelith-coverage-bench).  Both tools run with $BENCH_THREADS (default
# 8): the driver with -t, samtools depth with -@ (its decompression threads).
# CoverageMetrics also writes its tables; the ratio is driver / samtools.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-${DRIVER:-$top/build-release/variant/driver}}
[ -x "$driver" ] || driver=$top/build/variant/driver
nreads=${2:-2400000}
dir=${BENCH_DIR:-/tmp/ravelith-coverage-bench}
threads=${BENCH_THREADS:-8}
mkdir -p "$dir"
[ -x "$driver" ] || { echo "driver not found: $driver" >&2; exit 1; }
for tool in samtools art_illumina bwa; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/setup.sh installs it)" >&2; exit 1; }
done

. "$top/bench/simulate_bench_bam.sh"
simulate_bench_bam "$dir" "$nreads" "$threads"
bam=$dir/in.bam
ref=$dir/ref.fa
echo "input: $(samtools view -c "$bam") records, $(stat -c %s "$bam") bytes, $threads threads"

work=$(mktemp -d "${TMPDIR:-/tmp}/coverage_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs a command, prints "<label>: <seconds> s, <peak MB> MB", keeps the time.
timed() {
  local label=$1; shift
  /usr/bin/time -f "%e %M %U %S" -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || {
    cat "$work/err.txt" >&2; echo "$label failed" >&2; exit 1; }
  read -r secs kb user sys < "$work/time.txt"
  printf '%-44s %8.2f s wall %8.2f s CPU %8d MB\n' "$label:" "$secs" "$(python3 -c 'import sys; print(float(sys.argv[1]) + float(sys.argv[2]))' "$user" "$sys")" $(( kb / 1024 ))
  echo "$secs" > "$work/last.txt"
}

cat "$bam" > /dev/null
timed "samtools depth -aa -@ $threads" samtools depth -aa -@ "$threads" -o "$work/samtools.depth" "$bam"
s=$(cat "$work/last.txt")
# A 6 Mb genome makes only 7 pieces of the default 1 Mb, fewer than the
# threads; 200 kb pieces share it out as a large genome's pieces would be.
timed "driver -t $threads --algo CoverageMetrics" "$driver" -t "$threads" --traverse_param 200000/1000 \
  -r "$ref" -i "$bam" --algo CoverageMetrics "$work/cov"
d=$(cat "$work/last.txt")
python3 -c "import sys; a, b = map(float, sys.argv[1:3]); print('ratio driver/samtools depth: %.3f' % (a / b))" "$d" "$s"
echo "per-locus file: $(stat -c %s "$work/cov") bytes; samtools: $(stat -c %s "$work/samtools.depth") bytes"

# The same depths: the reference has no N, so every locus has a line (-aa:
# contigs without reads too).
if tail -n +2 "$work/cov" | cut -f 1,2 | tr ':' '\t' | cmp -s - "$work/samtools.depth"; then
  echo "depths agree with samtools depth -a"
else
  echo "depths DIFFER from samtools depth -a"; exit 1
fi
