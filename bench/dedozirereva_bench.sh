#!/usr/bin/env bash
# DEdozirereva and VIzozeruvere2 on the same simulated tumor/normal pair
# (bench/simulate_somatic.sh) in one run, at the same thread count: wall
# time and peak memory of each, their ratio, and the accuracy of both call
# sets side by side (bench/somatic_accuracy.py after bcftools norm of calls
# and truth).  VIzozeruvere2 sets no FILTER, so all of its records count;
# DEdozirereva's are counted twice: its PASS records, and all of its records
# whatever their FILTER.
#
#   bench/dedozirereva_bench.sh [DIR] [GENOME_MB] [THREADS] [TUMOR_COV] [NORMAL_COV] [PURITY]
#
# Defaults: /tmp/ravelith_somatic 2 8 60 30 1.0; the driver is
# build/variant/driver unless DRIVER is set.
set -euo pipefail
source "$(dirname "$0")/somatic_bench_setup.sh"

in=(-r "$dir/ref.fa" -i "$dir/tumor.bam" -i "$dir/normal.bam")
pair=(--tumor_sample TUMOR --normal_sample NORMAL)
echo "input: ${mb} Mb, tumor ${tcov}x, normal ${ncov}x, purity $purity, -t $threads"
timed "DEdozirereva -t $threads" "$driver" -t "$threads" "${in[@]}" --algo DEdozirereva "${pair[@]}" \
  --area_info "$dir/dedo.area.txt" "$dir/dedo.vcf.gz"
dedo=$(cat "$dir/last.txt")
timed "VIzozeruvere2 -t $threads" "$driver" -t "$threads" "${in[@]}" --algo VIzozeruvere2 "${pair[@]}" \
  "$dir/vizo.vcf.gz"
vizo=$(cat "$dir/last.txt")
python3 -c "print('wall time ratio DEdozirereva / VIzozeruvere2: %.3f' % ($dedo / $vizo))"

allPass() { awk 'BEGIN { OFS = "\t" } /^#/ { print; next } { $7 = "PASS"; print }'; }
bcftools norm -f "$dir/ref.fa" "$dir/somatic.vcf.gz" -Oz -o "$dir/truth.norm.vcf.gz" 2>/dev/null
bcftools view "$dir/vizo.vcf.gz" | allPass | bcftools norm -f "$dir/ref.fa" -Oz -o "$dir/vizo.norm.vcf.gz" 2>/dev/null
bcftools norm -f "$dir/ref.fa" "$dir/dedo.vcf.gz" -Oz -o "$dir/dedo.norm.vcf.gz" 2>/dev/null
bcftools view "$dir/dedo.vcf.gz" | allPass | bcftools norm -f "$dir/ref.fa" -Oz -o "$dir/dedoall.norm.vcf.gz" 2>/dev/null
for kind in snv indel; do
  for caller in vizo dedo dedoall; do
    python3 "$top/bench/somatic_accuracy.py" "$dir/truth.norm.vcf.gz" "$dir/germline.vcf.gz" \
      "$dir/$caller.norm.vcf.gz" "$kind" > "$dir/$caller.$kind.txt"
  done
  echo "== $kind: VIzozeruvere2 | DEdozirereva PASS | DEdozirereva all records"
  paste "$dir/vizo.$kind.txt" "$dir/dedo.$kind.txt" "$dir/dedoall.$kind.txt" |
    awk -F '\t' 'NR > 1 && $1 !~ /^recall_af_0/ { printf "%-18s %8s %8s %8s\n", $1, $2, $5, $8 }'
done
