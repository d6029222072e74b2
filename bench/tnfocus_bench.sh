#!/usr/bin/env bash
# TNfocus and VIzozeruvere2 on the same simulated tumor/normal pair
# (bench/simulate_somatic.sh) in one run, at the same thread count: wall
# time and peak memory of each, their ratio, and the accuracy of both call
# sets side by side (bench/somatic_accuracy.py after bcftools norm of calls
# and truth).  TNfocus runs its small-variant caller only (the simulated
# pair has no structural variants) and once more with both callers, for
# the cost of the structural-variant evidence.  VIzozeruvere2 sets no
# FILTER, so all of its records count; TNfocus's PASS records count.
#
#   bench/tnfocus_bench.sh [DIR] [GENOME_MB] [THREADS] [TUMOR_COV] [NORMAL_COV] [PURITY]
#
# Defaults: /tmp/ravelith_somatic 2 8 60 30 1.0; the driver is
# build/variant/driver unless DRIVER is set.
set -euo pipefail
source "$(dirname "$0")/somatic_bench_setup.sh"

in=(-r "$dir/ref.fa" -i "$dir/tumor.bam" -i "$dir/normal.bam")
pair=(--tumor_sample TUMOR --normal_sample NORMAL)
echo "input: ${mb} Mb, tumor ${tcov}x, normal ${ncov}x, purity $purity, -t $threads"
timed "TNfocus small variants -t $threads" "$driver" -t "$threads" "${in[@]}" --algo TNfocus "${pair[@]}" \
  --disable_detector sv "$dir/tnf.vcf.gz"
tnf=$(cat "$dir/last.txt")
tnfCpu=$(cat "$dir/last_cpu.txt")
timed "TNfocus with sv -t $threads" "$driver" -t "$threads" "${in[@]}" --temp_dir "$dir" --algo TNfocus "${pair[@]}" \
  "$dir/tnfsv.vcf.gz"
timed "VIzozeruvere2 -t $threads" "$driver" -t "$threads" "${in[@]}" --algo VIzozeruvere2 "${pair[@]}" \
  "$dir/vizo.vcf.gz"
vizo=$(cat "$dir/last.txt")
vizoCpu=$(cat "$dir/last_cpu.txt")
python3 -c "print('wall time ratio TNfocus small variants / VIzozeruvere2: %.3f' % ($tnf / $vizo))"
python3 -c "print('CPU time ratio TNfocus small variants / VIzozeruvere2: %.3f' % ($tnfCpu / $vizoCpu))"

allPass() { awk 'BEGIN { OFS = "\t" } /^#/ { print; next } { $7 = "PASS"; print }'; }
bcftools norm -f "$dir/ref.fa" "$dir/somatic.vcf.gz" -Oz -o "$dir/truth.norm.vcf.gz" 2>/dev/null
bcftools view "$dir/vizo.vcf.gz" | allPass | bcftools norm -f "$dir/ref.fa" -Oz -o "$dir/vizo.norm.vcf.gz" 2>/dev/null
bcftools norm -f "$dir/ref.fa" "$dir/tnf.vcf.gz" -Oz -o "$dir/tnf.norm.vcf.gz" 2>/dev/null
for kind in snv indel; do
  for caller in vizo tnf; do
    python3 "$top/bench/somatic_accuracy.py" "$dir/truth.norm.vcf.gz" "$dir/germline.vcf.gz" \
      "$dir/$caller.norm.vcf.gz" "$kind" > "$dir/$caller.$kind.txt"
  done
  echo "== $kind: VIzozeruvere2 | TNfocus PASS"
  paste "$dir/vizo.$kind.txt" "$dir/tnf.$kind.txt" |
    awk -F '\t' 'NR > 1 && $1 !~ /^recall_af_0/ { printf "%-18s %8s %8s\n", $1, $2, $5 }'
done
