#!/usr/bin/env bash
# Wall time of ZIVAvever joint genotyping against bcftools merging the same
# gVCFs (`bcftools merge -g`, which joins the samples' records and blocks
# into one multi-sample gVCF without genotyping: the nearest standard tool),
# at 1/4, 1/2 and all of the simulated inputs, so that the growth with the
# number of inputs shows.
#
#   bench/joint_genotyping_bench.sh [driver] [samples] [length]
#
# The inputs are single-sample gVCFs of `samples` (default 64) samples over
# one contig of `length` bases (default 1000000), made by
# variant/test/algo/vcall/simulate_gvcfs.py and cached in $BENCH_DIR
# (default /tmp/ravelith-joint-bench).  Both tools run with $BENCH_THREADS
# threads (default 4).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-${DRIVER:-$top/build-release/variant/driver}}
samples=${2:-64}
length=${3:-1000000}
dir=${BENCH_DIR:-/tmp/ravelith-joint-bench}
threads=${BENCH_THREADS:-4}
[ -x "$driver" ] || { echo "driver not found: $driver" >&2; exit 1; }
mkdir -p "$dir"
if [ "$(cat "$dir/made" 2>/dev/null)" != "$samples $length" ]; then
  echo "simulating $samples gVCFs of $length bases in $dir" >&2
  rm -f "$dir"/s*.g.vcf.gz*
  python3 "$top/variant/test/algo/vcall/simulate_gvcfs.py" simulate "$dir" 7 "$samples" "$length"
  echo "$samples $length" > "$dir/made"
fi

now() { date +%s.%N; }
printf "%8s %12s %12s %8s %16s\n" inputs ziva_s bcftools_s ratio ziva_ms_per_input
for n in $((samples / 4)) $((samples / 2)) "$samples"; do
  ls "$dir"/s*.g.vcf.gz | sort -V | head -n "$n" > "$dir/list$n"
  t0=$(now)
  "$driver" -t "$threads" -r "$dir/ref.fa" --algo ZIVAvever "$dir/joint$n.vcf.gz" - < "$dir/list$n" 2>"$dir/ziva$n.log"
  t1=$(now)
  bcftools merge --threads "$threads" -g "$dir/ref.fa" -l "$dir/list$n" -Oz -o "$dir/merged$n.g.vcf.gz" 2>"$dir/bcftools$n.log"
  t2=$(now)
  awk -v n="$n" -v a="$t0" -v b="$t1" -v c="$t2" \
    'BEGIN { z = b - a; m = c - b; printf "%8d %12.2f %12.2f %8.2f %16.1f\n", n, z, m, z / m, 1000 * z / n }'
done
echo "records written by ZIVAvever at $samples inputs: $(bcftools view -H "$dir/joint$samples.vcf.gz" | wc -l)"
