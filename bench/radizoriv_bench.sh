#!/usr/bin/env bash
# Wall time and peak memory of Radizoriv (SNPs and indels) against
# bcftools mpileup | bcftools call -m on the same simulated 30x BAM, at the
# same thread count (8 by default), and the ratio of the two wall times.
#
#   bench/radizoriv_bench.sh [driver] [threads] [read pairs]
#
# The BAM is the benchmarks' shared simulation (simulate_bench_bam.sh:
# 2x100 reads on a random 6 Mb genome; 1,800,000 reads are 30x), cached in
# $BENCH_DIR (default /tmp/ravelith-bench).  bcftools gets the same threads
# (--threads, which its mpileup uses for decompression); four contigs give
# the driver's pieces of 1 Mb enough parallel work.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-${DRIVER:-$top/build-release/variant/driver}}
[ -x "$driver" ] || driver=$top/build/variant/driver
threads=${2:-8}
nreads=${3:-1800000}
dir=${BENCH_DIR:-/tmp/ravelith-bench}
[ -x "$driver" ] || { echo "driver not found: $driver" >&2; exit 1; }
mkdir -p "$dir"
# shellcheck source=simulate_bench_bam.sh
. "$top/bench/simulate_bench_bam.sh"
simulate_bench_bam "$dir" "$nreads" "$threads"

timed() {
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$dir/time.txt" "$@" >/dev/null 2>"$dir/err.txt" || {
    cat "$dir/err.txt" >&2; echo "$label failed" >&2; exit 1; }
  read -r secs kb < "$dir/time.txt"
  printf '%-34s %8.2f s %8d MB\n' "$label:" "$secs" $(( kb / 1024 ))
  echo "$secs" > "$dir/last.txt"
}

echo "input: $nreads reads, -t $threads"
timed "Radizoriv -t $threads" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dir/in.bam" \
  --algo Radizoriv --var_type both "$dir/radizoriv.vcf.gz"
ours=$(cat "$dir/last.txt")
timed "bcftools mpileup | call -m" bash -c "bcftools mpileup --threads $threads -f '$dir/ref.fa' '$dir/in.bam' 2>/dev/null |
  bcftools call --threads $threads -m -v -Oz -o '$dir/bcftools.vcf.gz'"
theirs=$(cat "$dir/last.txt")
python3 -c "print('wall time ratio Radizoriv / bcftools: %.3f' % ($ours / $theirs))"
echo "records: Radizoriv $(bgzip -dc "$dir/radizoriv.vcf.gz" | grep -vc '^#' || true)," \
     "bcftools $(bgzip -dc "$dir/bcftools.vcf.gz" | grep -vc '^#' || true)"
