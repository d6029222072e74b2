#!/usr/bin/env bash
# TNfilter end to end on a simulated tumor/normal pair
# (bench/simulate_somatic.sh) with ContaminationModel's own tables:
#
#   1. a population VCF for the pair (bench/population_vcf.py: its germline
#      variants and sites where it has none, INFO AF);
#   2. ContaminationModel, tumor-normal, writes the contamination and
#      segmentation tables;
#   3. VIzozeruvere2's calls (germline_vcf: the population VCF), filtered by
#      TNfilter with both tables: precision and recall (all alleles and
#      alleles of AF >= 0.1) of the unfiltered set against the PASS set,
#      after bcftools norm of calls and truth, for SNVs, indels and all;
#   4. the germline variants of the normal: a call set that lets every allele
#      through whatever the normal shows (min_normal_lod -1000), and the
#      tumor-only calls with ContaminationModel's tumor-only tables; how many
#      calls fall on germline variants, and how many of those TNfilter
#      filters as germline.
#
#   bench/tnfilter_bench.sh [DIR] [GENOME_MB] [THREADS] [TUMOR_COV] [NORMAL_COV] [PURITY]
#
# Defaults: /tmp/ravelith_somatic 2 8 60 30 1.0; the driver is
# build/variant/driver unless DRIVER is set.
set -euo pipefail
source "$(dirname "$0")/somatic_bench_setup.sh"

in=(-r "$dir/ref.fa" -i "$dir/tumor.bam" -i "$dir/normal.bam")
tn=(--tumor_sample TUMOR --normal_sample NORMAL)
echo "input: ${mb} Mb, tumor ${tcov}x, normal ${ncov}x, purity $purity, -t $threads"
python3 "$top/bench/population_vcf.py" "$dir/ref.fa" "$dir/germline.vcf.gz" "$dir/pop.vcf"
bgzip -f "$dir/pop.vcf" && tabix -f -p vcf "$dir/pop.vcf.gz"
echo "population sites: $(zcat "$dir/pop.vcf.gz" | grep -vc '^#')"

timed "ContaminationModel" "$driver" -t "$threads" "${in[@]}" --algo ContaminationModel "${tn[@]}" \
  -v "$dir/pop.vcf.gz" --tumor_segments "$dir/segments.tsv" "$dir/contamination.tsv"
timed "ContaminationModel tumor-only" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dir/tumor.bam" \
  --algo ContaminationModel --tumor_sample TUMOR -v "$dir/pop.vcf.gz" --tumor_segments "$dir/segments_to.tsv" \
  "$dir/contamination_to.tsv"
echo "== contamination table (tumor-normal)"; cat "$dir/contamination.tsv"
echo "== segmentation table (tumor-normal)"; cat "$dir/segments.tsv"
tables=(--contamination "$dir/contamination.tsv" --tumor_segments "$dir/segments.tsv")
tables_to=(--contamination "$dir/contamination_to.tsv" --tumor_segments "$dir/segments_to.tsv")

timed "VIzozeruvere2" "$driver" -t "$threads" "${in[@]}" --algo VIzozeruvere2 "${tn[@]}" \
  --germline_vcf "$dir/pop.vcf.gz" "$dir/tnf_calls.vcf.gz"
timed "TNfilter with the tables" "$driver" -t "$threads" -r "$dir/ref.fa" --algo TNfilter \
  -v "$dir/tnf_calls.vcf.gz" "${tn[@]}" "${tables[@]}" "$dir/tnf_filtered.vcf.gz"
timed "TNfilter without tables" "$driver" -t "$threads" -r "$dir/ref.fa" --algo TNfilter \
  -v "$dir/tnf_calls.vcf.gz" "${tn[@]}" "$dir/tnf_plain.vcf.gz"
timed "VIzozeruvere2 every allele" "$driver" -t "$threads" "${in[@]}" --algo VIzozeruvere2 "${tn[@]}" \
  --germline_vcf "$dir/pop.vcf.gz" --min_normal_lod -1000 "$dir/tnf_every.vcf.gz"
timed "TNfilter every allele" "$driver" -t "$threads" -r "$dir/ref.fa" --algo TNfilter \
  -v "$dir/tnf_every.vcf.gz" "${tn[@]}" "${tables[@]}" "$dir/tnf_every_filtered.vcf.gz"
timed "VIzozeruvere2 tumor-only" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dir/tumor.bam" \
  --algo VIzozeruvere2 --tumor_sample TUMOR --germline_vcf "$dir/pop.vcf.gz" "$dir/tnf_to.vcf.gz"
timed "TNfilter tumor-only" "$driver" -t "$threads" -r "$dir/ref.fa" --algo TNfilter \
  -v "$dir/tnf_to.vcf.gz" --tumor_sample TUMOR "${tables_to[@]}" "$dir/tnf_to_filtered.vcf.gz"

norm_vcf "$dir/ref.fa" "$dir/somatic.vcf.gz" "$dir/truth.norm.vcf.gz"
report() {  # LABEL VCF
  for kind in snv indel all; do
    python3 "$top/bench/somatic_accuracy.py" "$dir/truth.norm.vcf.gz" "$dir/germline.vcf.gz" "$2" "$kind" |
      awk -v l="$1" -v k="$kind" '$1 == "recall" || $1 == "recall_af_ge_0.1" || $1 == "precision" || $1 == "f1" {
        printf "%-26s %-6s %-17s %s %s\n", l, k, $1, $2, $3 " " $4 " " $5 }'
  done
}
norm_vcf "$dir/ref.fa" "$dir/tnf_calls.vcf.gz" "$dir/tnf_calls.norm.vcf.gz" all
norm_vcf "$dir/ref.fa" "$dir/tnf_filtered.vcf.gz" "$dir/tnf_filtered.norm.vcf.gz"
norm_vcf "$dir/ref.fa" "$dir/tnf_plain.vcf.gz" "$dir/tnf_plain.norm.vcf.gz"
echo "== accuracy (unfiltered = every VIzozeruvere2 record; filtered = TNfilter's PASS records)"
report "unfiltered" "$dir/tnf_calls.norm.vcf.gz"
report "TNfilter with tables" "$dir/tnf_filtered.norm.vcf.gz"
report "TNfilter without tables" "$dir/tnf_plain.norm.vcf.gz"

# Calls on germline variants of the normal (a position inside a germline
# variant's REF) and how many of them carry the germline filter.
germline_calls() {  # LABEL VCF
  python3 - "$dir/germline.vcf.gz" "$2" "$1" <<'PYEOF'
import gzip, sys
germline = set()
for line in gzip.open(sys.argv[1], "rt"):
    if line.startswith("#"):
        continue
    c, p, _, r = line.split("\t")[:4]
    for k in range(len(r)):
        germline.add((c, int(p) + k))
calls = germline_filtered = passed = 0
for line in gzip.open(sys.argv[2], "rt"):
    if line.startswith("#"):
        continue
    f = line.split("\t")
    if (f[0], int(f[1])) not in germline:
        continue
    calls += 1
    germline_filtered += "germline" in f[6].split(";")
    passed += f[6] == "PASS"
print("%-34s %d calls on germline variants, %d filtered as germline, %d PASS" %
      (sys.argv[3] + ":", calls, germline_filtered, passed))
PYEOF
}
echo "== germline variants of the normal"
germline_calls "default calls" "$dir/tnf_filtered.vcf.gz"
germline_calls "every allele" "$dir/tnf_every_filtered.vcf.gz"
germline_calls "tumor-only" "$dir/tnf_to_filtered.vcf.gz"
