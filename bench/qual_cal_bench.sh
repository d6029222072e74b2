#!/usr/bin/env bash
# Speed and memory of QualCal against a plain pass over the same BAM
# (ReadWriter, which decodes and re-encodes every record), with 1, 4 and 8
# threads, and the check that the tables of all thread counts are equal.
#
#   bench/qual_cal_bench.sh [driver] [genome length] [coverage]
#
# Simulates 2x150 reads with art_illumina (defaults: 4 Mb at 30x, about
# 800,000 pairs) from a random reference with SNPs, aligns them with bwa mem
# (variant/test/algo/qcal/simulate_reads.py), and caches the data in
# $BENCH_DIR (default /tmp/ravelith-qualcal-bench).  The reference has one
# contig, so pieces of 200,000 bases (--traverse_param) give every thread
# work, as the contigs of a real genome would.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-${DRIVER:-$top/build-release/variant/driver}}
length=${2:-4000000}
coverage=${3:-30}
dir=${BENCH_DIR:-/tmp/ravelith-qualcal-bench}
[ -x "$driver" ] || { echo "driver not found: $driver" >&2; exit 1; }
key="$length $coverage"
if [ ! -s "$dir/reads.bam.bai" ] || [ "$(cat "$dir/key" 2>/dev/null)" != "$key" ]; then
  echo "simulating $length bases at ${coverage}x in $dir" >&2
  rm -rf "$dir"
  python3 "$top/variant/test/algo/qcal/simulate_reads.py" "$dir" "$length" "$coverage" 0 7
  rm -f "$dir"/*.fq
  echo "$key" > "$dir/key"
fi
echo "input: $(samtools view -c "$dir/reads.bam") records"

timed() {
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$dir/time.txt" "$@" >/dev/null 2>"$dir/err.txt" || {
    cat "$dir/err.txt" >&2; echo "$label failed" >&2; exit 1; }
  read -r secs kb < "$dir/time.txt"
  printf '%-28s %8.2f s %8d MB\n' "$label:" "$secs" $(( kb / 1024 ))
  echo "$secs" > "$dir/last.txt"
}

for t in 1 4 8; do
  timed "ReadWriter -t $t" "$driver" -t "$t" --traverse_param 200000/1000 -r "$dir/ref.fa" -i "$dir/reads.bam" --algo ReadWriter "$dir/out.bam"
  rw=$(cat "$dir/last.txt")
  timed "QualCal -t $t" "$driver" -t "$t" --traverse_param 200000/1000 -r "$dir/ref.fa" -i "$dir/reads.bam" \
    --algo QualCal -k "$dir/truth.vcf.gz" "$dir/table_$t.txt"
  qc=$(cat "$dir/last.txt")
  python3 -c "import sys; print('QualCal / ReadWriter at -t %s: %.2f' % (sys.argv[1], float(sys.argv[3]) / max(float(sys.argv[2]), 0.01)))" "$t" "$rw" "$qc"
done
cmp "$dir/table_1.txt" "$dir/table_4.txt" && cmp "$dir/table_1.txt" "$dir/table_8.txt" && echo "tables equal at 1, 4 and 8 threads"
