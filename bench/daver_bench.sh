#!/usr/bin/env bash
# DAver on a simulated tumor/normal pair (bench/simulate_somatic.sh): wall
# time and peak memory against the pileup of the same two BAMs by bcftools
# mpileup (tumor and normal together, at the same thread count; a yardstick
# of the cost of walking the pileups, not a somatic caller), their ratio, and
# the accuracy of the PASS calls (bench/somatic_accuracy.py: recall per
# allele fraction, precision, germline variants called somatic).
#
#   bench/daver_bench.sh [DIR] [GENOME_MB] [THREADS] [TUMOR_COV] [NORMAL_COV] [PURITY]
#
# Defaults: /tmp/ravelith_somatic 2 8 60 30 1.0; the driver is
# build/variant/driver unless DRIVER is set.
set -euo pipefail
source "$(dirname "$0")/somatic_bench_setup.sh"

echo "input: ${mb} Mb, tumor ${tcov}x, normal ${ncov}x, purity $purity, -t $threads"
timed "DAver -t $threads" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dir/tumor.bam" -i "$dir/normal.bam" \
  --algo DAver --tumor_sample TUMOR --normal_sample NORMAL --call_stats_out "$dir/daver.stats.txt" \
  "$dir/daver.vcf.gz"
ours=$(cat "$dir/last.txt")
timed "bcftools mpileup (both BAMs)" bash -c "bcftools mpileup --threads $threads -a AD,DP -f '$dir/ref.fa' \
  '$dir/tumor.bam' '$dir/normal.bam' 2>/dev/null | bgzip -c > '$dir/mpileup.vcf.gz'"
theirs=$(cat "$dir/last.txt")
python3 -c "print('wall time ratio DAver / bcftools mpileup: %.3f' % ($ours / $theirs))"
echo "PASS records: $(bcftools view -H -f PASS "$dir/daver.vcf.gz" | wc -l) of $(bcftools view -H "$dir/daver.vcf.gz" | wc -l)"
python3 "$top/bench/somatic_accuracy.py" "$dir/somatic.vcf.gz" "$dir/germline.vcf.gz" "$dir/daver.vcf.gz" |
  tee "$dir/accuracy.tsv"
