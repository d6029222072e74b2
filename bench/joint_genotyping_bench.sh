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

# Wall and CPU (user + system) seconds of one command, by GNU time.
timed() { /usr/bin/time -f "%e %U %S" -o "$dir/time" "$@"; awk '{ printf "%s %.2f", $1, $2 + $3 }' "$dir/time"; }
printf "%8s %10s %10s %12s %12s %10s %10s %14s\n" inputs ziva_wall ziva_cpu bcftools_wall bcftools_cpu wall_ratio cpu_ratio ziva_cpu_ms/in
for n in $((samples / 4)) $((samples / 2)) "$samples"; do
  ls "$dir"/s*.g.vcf.gz | sort -V | head -n "$n" > "$dir/list$n"
  z=$(timed "$driver" -t "$threads" -r "$dir/ref.fa" --algo ZIVAvever "$dir/joint$n.vcf.gz" - < "$dir/list$n" 2>"$dir/ziva$n.log")
  b=$(timed bcftools merge --threads "$threads" -g "$dir/ref.fa" -l "$dir/list$n" -Oz -o "$dir/merged$n.g.vcf.gz" 2>"$dir/bcftools$n.log")
  echo "$n $z $b" | awk '{ printf "%8d %10.2f %10.2f %12.2f %12.2f %10.2f %10.2f %14.1f\n", $1, $2, $3, $4, $5, $2 / $4, $3 / $5, 1000 * $3 / $1 }'
done
echo "records written by ZIVAvever at $samples inputs: $(bcftools view -H "$dir/joint$samples.vcf.gz" | wc -l)"
