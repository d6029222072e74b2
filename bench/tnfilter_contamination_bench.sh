#!/usr/bin/env bash
# TNfilter's contamination filter end to end: the tumor of the simulated
# pair (bench/simulate_somatic.sh) gets PERCENT of its reads from another
# individual, whose genotypes are drawn from the population allele
# frequencies of bench/population_vcf.py at every population site (2x150
# reads by art_illumina, bwa mem, the tumor's read group).  ContaminationModel
# estimates the contamination of the mixed tumor against the normal;
# VIzozeruvere2 calls the mixed tumor against the normal (germline_vcf: the
# population VCF); TNfilter filters the calls without and with
# ContaminationModel's tables.  Printed: the estimate, the accuracy of each
# call set (bench/somatic_accuracy.py after bcftools norm), and the calls on
# sites where only the contaminant carries the allele, with how many of them
# TNfilter filters as contamination.
#
#   bench/tnfilter_contamination_bench.sh [DIR] [GENOME_MB] [THREADS] [TUMOR_COV] [NORMAL_COV] [PURITY] [PERCENT]
#
# Defaults: /tmp/ravelith_somatic 2 8 60 30 1.0 5; the driver is
# build/variant/driver unless DRIVER is set.
set -euo pipefail
pct=${7:-5}
source "$(dirname "$0")/somatic_bench_setup.sh"
echo "input: ${mb} Mb, tumor ${tcov}x with ${pct}% of another individual's reads, normal ${ncov}x, -t $threads"
python3 "$top/bench/population_vcf.py" "$dir/ref.fa" "$dir/germline.vcf.gz" "$dir/pop.vcf"
bgzip -f "$dir/pop.vcf" && tabix -f -p vcf "$dir/pop.vcf.gz"

"$top/bench/contaminate_tumor.sh" "$dir" "$pct" "$threads" "$tcov"
mix=$dir/contaminated_$pct

in=(-r "$dir/ref.fa" -i "$mix/tumor.bam" -i "$dir/normal.bam")
tn=(--tumor_sample TUMOR --normal_sample NORMAL)
timed "ContaminationModel" "$driver" -t "$threads" "${in[@]}" --algo ContaminationModel "${tn[@]}" \
  -v "$dir/pop.vcf.gz" --tumor_segments "$mix/segments.tsv" "$mix/contamination.tsv"
echo "== contamination table (truth ${pct}%)"; cat "$mix/contamination.tsv"
timed "VIzozeruvere2" "$driver" -t "$threads" "${in[@]}" --algo VIzozeruvere2 "${tn[@]}" \
  --germline_vcf "$dir/pop.vcf.gz" "$mix/calls.vcf.gz"
timed "TNfilter without tables" "$driver" -t "$threads" -r "$dir/ref.fa" --algo TNfilter -v "$mix/calls.vcf.gz" \
  "${tn[@]}" "$mix/plain.vcf.gz"
timed "TNfilter with the tables" "$driver" -t "$threads" -r "$dir/ref.fa" --algo TNfilter -v "$mix/calls.vcf.gz" \
  "${tn[@]}" --contamination "$mix/contamination.tsv" --tumor_segments "$mix/segments.tsv" "$mix/tables.vcf.gz"

bcftools norm -f "$dir/ref.fa" "$dir/somatic.vcf.gz" -Oz -o "$mix/truth.norm.vcf.gz" 2>/dev/null
bcftools view "$mix/calls.vcf.gz" | awk 'BEGIN { OFS = "\t" } /^#/ { print; next } { $7 = "PASS"; print }' |
  bcftools norm -f "$dir/ref.fa" -Oz -o "$mix/calls.norm.vcf.gz" 2>/dev/null
for v in plain tables; do bcftools norm -f "$dir/ref.fa" "$mix/$v.vcf.gz" -Oz -o "$mix/$v.norm.vcf.gz" 2>/dev/null; done
echo "== accuracy, all alleles (unfiltered = every VIzozeruvere2 record; filtered = TNfilter's PASS records)"
for v in calls plain tables; do
  python3 "$top/bench/somatic_accuracy.py" "$mix/truth.norm.vcf.gz" "$dir/germline.vcf.gz" "$mix/$v.norm.vcf.gz" all |
    awk -v l="$v" '$1 == "recall" || $1 == "recall_af_ge_0.1" || $1 == "precision" {
      printf "%-8s %-17s %s %s\n", l, $1, $2, $3 " " $4 " " $5 }'
done
echo "== calls on alleles only the contaminant carries"
for v in plain tables; do
  python3 - "$mix/contaminant_only.txt" "$mix/$v.vcf.gz" "$v" <<'PYEOF'
import gzip, sys
only = set(tuple(l.split()) for l in open(sys.argv[1]))
calls = passed = contamination = 0
for line in gzip.open(sys.argv[2], "rt"):
    if line.startswith("#"):
        continue
    f = line.split("\t")
    if (f[0], f[1], f[3], f[4]) not in only:
        continue
    calls += 1
    passed += f[6] == "PASS"
    contamination += "contamination" in f[6].split(";")
print("%-8s %d calls, %d PASS, %d filtered as contamination" % (sys.argv[3], calls, passed, contamination))
PYEOF
done
