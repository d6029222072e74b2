#!/usr/bin/env bash
# VariantEvaluator against `bcftools stats` on a large simulated call set
# (bench/simulate_call_set.sh) with dbSNP as the comparison set, at the same
# thread count: wall time, CPU time and peak memory of each and the ratio
# ours / bcftools (goal: at most 1).  With BASELINE set to another driver
# (the one before a change) it runs too, and the two reports must be byte for
# byte the same.
#
#   bench/variant_evaluator_bench.sh [records] [samples] [threads]
#
# Defaults: 1,000,000 records, 3 samples, 4 threads; data cached in $BENCH_DIR
# (default /tmp/ravelith-evaluator-bench); the driver is $DRIVER (default
# build/variant/driver).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
records=${1:-1000000}
samples=${2:-3}
threads=${3:-4}
driver=${DRIVER:-$top/build/variant/driver}
dir=${BENCH_DIR:-/tmp/ravelith-evaluator-bench}
[ -x "$driver" ] || { echo "driver not found: $driver (set DRIVER)" >&2; exit 1; }
source "$top/bench/lib.sh"
require_tools bcftools tabix bgzip samtools python3 /usr/bin/time
"$top/bench/simulate_call_set.sh" "$dir" "$records" "$samples" "$threads"
mkdir -p "$dir/out"
ref=$dir/ref.fa calls=$dir/calls.vcf.gz dbsnp=$dir/dbsnp.vcf.gz o=$dir/out
echo "calls: $(bcftools index -n "$calls") records, $samples samples; dbSNP: $(bcftools index -n "$dbsnp") records; threads: $threads"

# VariantEvaluator by driver $1 writing $2, timed under label $3.
evaluate() {
  timed "$3" "$1" -t "$threads" -r "$ref" --algo VariantEvaluator --eval "$calls" -d "$dbsnp" "$2"
}

cat "$calls" "$dbsnp" > /dev/null
evaluate "$driver" "$o/eval.txt" "driver VariantEvaluator -t $threads"
ours=$(cat "$dir/last.txt")
timed "bcftools stats --threads $threads (calls, dbSNP)" \
  sh -c "bcftools stats --threads $threads '$calls' '$dbsnp' > '$o/stats.txt'"
awk -v a="$ours" -v b="$(cat "$dir/last.txt")" 'BEGIN { split(a, x, " "); split(b, y, " ");
  printf "ratio ours / bcftools stats: wall %.2f, cpu %.2f (goal: wall <= 1)\n", x[1] / y[1], x[2] / y[2] }'
if [ -n "${BASELINE:-}" ]; then
  evaluate "$BASELINE" "$o/baseline.txt" "baseline VariantEvaluator -t $threads"
  awk -v a="$ours" -v b="$(cat "$dir/last.txt")" 'BEGIN { split(a, x, " "); split(b, y, " ");
    printf "ratio ours / baseline: wall %.2f, cpu %.2f\n", x[1] / y[1], x[2] / y[2] }'
  cmp "$o/baseline.txt" "$o/eval.txt" || { echo "the report differs from the baseline's" >&2; exit 1; }
  echo "report: byte for byte the baseline's"
fi
