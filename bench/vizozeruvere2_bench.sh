#!/usr/bin/env bash
# VIzozeruvere2 on a simulated tumor/normal pair (bench/simulate_somatic.sh)
# in the same run as Zuvurerove over the same two BAMs and DAver on the
# pair, at the same thread count: wall time and peak memory of each, the
# ratios to Zuvurerove, and the accuracy of the somatic calls of both
# somatic callers (bench/somatic_accuracy.py after bcftools norm of calls
# and truth; VIzozeruvere2 sets no FILTER, so all of its records count,
# DAver's PASS records count).
#
#   bench/vizozeruvere2_bench.sh [DIR] [GENOME_MB] [THREADS] [TUMOR_COV] [NORMAL_COV] [PURITY]
#
# Defaults: /tmp/ravelith_somatic 2 8 60 30 1.0; the driver is
# build/variant/driver unless DRIVER is set.
set -euo pipefail
source "$(dirname "$0")/somatic_bench_setup.sh"

in=(-r "$dir/ref.fa" -i "$dir/tumor.bam" -i "$dir/normal.bam")
echo "input: ${mb} Mb, tumor ${tcov}x, normal ${ncov}x, purity $purity, -t $threads"
timed "VIzozeruvere2 -t $threads" "$driver" -t "$threads" "${in[@]}" --algo VIzozeruvere2 --tumor_sample TUMOR \
  --normal_sample NORMAL "$dir/vizo.vcf.gz"
ours=$(cat "$dir/last.txt")
timed "Zuvurerove -t $threads" "$driver" -t "$threads" "${in[@]}" --algo Zuvurerove "$dir/zuvurerove.vcf.gz"
zuvu=$(cat "$dir/last.txt")
timed "DAver -t $threads" "$driver" -t "$threads" "${in[@]}" --algo DAver --tumor_sample TUMOR \
  --normal_sample NORMAL "$dir/daver.vcf.gz"
daver=$(cat "$dir/last.txt")
python3 -c "print('wall time ratio VIzozeruvere2 / Zuvurerove: %.3f' % ($ours / $zuvu))"
python3 -c "print('wall time ratio DAver / Zuvurerove: %.3f' % ($daver / $zuvu))"

bcftools norm -f "$dir/ref.fa" "$dir/somatic.vcf.gz" -Oz -o "$dir/truth.norm.vcf.gz" 2>/dev/null
bcftools view "$dir/vizo.vcf.gz" | awk 'BEGIN { OFS = "\t" } /^#/ { print; next } { $7 = "PASS"; print }' |
  bcftools norm -f "$dir/ref.fa" -Oz -o "$dir/vizo.norm.vcf.gz" 2>/dev/null
bcftools norm -f "$dir/ref.fa" "$dir/daver.vcf.gz" -Oz -o "$dir/daver.norm.vcf.gz" 2>/dev/null
for caller in vizo daver; do
  for kind in snv indel; do
    echo "== $caller $kind"
    python3 "$top/bench/somatic_accuracy.py" "$dir/truth.norm.vcf.gz" "$dir/germline.vcf.gz" \
      "$dir/$caller.norm.vcf.gz" "$kind"
  done
done
