#!/usr/bin/env bash
# The somatic job: the tumor of tumor.bam (TUMOR) against its normal
# (germline.bam, EX3), as run on a new pair, then the PASS calls against the
# somatic truth.
#
#   1. VIzozeruvere2: candidate somatic SNVs and indels (population.vcf.gz
#      as the germline resource) and their statistics file calls.vcf.gz.stats
#   2. OrientationBias: the tumor's read-orientation artefact priors
#   3. ContaminationModel: the tumor's contamination and its minor allele
#      fraction segments, from the common sites of population.vcf.gz
#   4. TNfilter with all three tables: the filtered calls
#   5. the PASS calls compared with somatic.vcf.gz by bcftools: recall and
#      precision
#
#   example/run_somatic.sh [driver] [output directory]
#
# The driver is found as example/run_example.sh finds it; THREADS (default 2)
# sets the thread count.
set -euo pipefail
source "$(dirname "$0")/job_setup.sh"
pair=(-i "$here/tumor.bam" -i "$here/germline.bam")
samples=(--tumor_sample TUMOR --normal_sample EX3)
start_steps

step "candidate calls (VIzozeruvere2)" \
  "$driver" -t "$t" -r "$ref" "${pair[@]}" --algo VIzozeruvere2 "${samples[@]}" \
  --germline_vcf "$here/population.vcf.gz" calls.vcf.gz
step "orientation artefact priors (OrientationBias)" \
  "$driver" -t "$t" -r "$ref" -i "$here/tumor.bam" --algo OrientationBias --tumor_sample TUMOR priors.tsv
step "contamination and tumor segments (ContaminationModel)" \
  "$driver" -t "$t" -r "$ref" "${pair[@]}" --algo ContaminationModel "${samples[@]}" \
  -v "$here/population.vcf.gz" --tumor_segments segments.tsv contamination.tsv
step "filtered calls (TNfilter with the three tables)" \
  "$driver" -t "$t" -r "$ref" --algo TNfilter -v calls.vcf.gz "${samples[@]}" \
  --orientation_priors priors.tsv --contamination contamination.tsv --tumor_segments segments.tsv filtered.vcf.gz

echo
echo "== wrote in $out"
ls
echo
echo "== contamination (contamination.tsv): $(awk 'NR == 2 { print $2 " (error " $3 ")" }' contamination.tsv)"
echo "== tumor segments (segments.tsv): $(awk 'NR > 2' segments.tsv | wc -l)"
echo "== calls of filtered.vcf.gz: $(bcftools view -H filtered.vcf.gz | wc -l) records," \
     "$(bcftools view -H -f PASS filtered.vcf.gz | wc -l) PASS"

# Recall and precision of the PASS calls: calls and truth split into one
# allele per record and left-aligned, then matched by position and alleles.
bcftools view -f PASS filtered.vcf.gz | bcftools norm -f "$ref" -m -any -Oz -o pass.norm.vcf.gz 2>/dev/null
bcftools index -t -f pass.norm.vcf.gz
bcftools isec -c none -n =2 -w 1 -Ov -o matched.vcf "$here/somatic.vcf.gz" pass.norm.vcf.gz
for kind in snps indels; do
  truth=$(bcftools view -H -v "$kind" "$here/somatic.vcf.gz" | wc -l)
  called=$(bcftools view -H -v "$kind" pass.norm.vcf.gz | wc -l)
  matched=$(bcftools view -H -v "$kind" matched.vcf | wc -l)
  awk -v k="$kind" -v m="$matched" -v c="$called" -v t="$truth" 'BEGIN {
    printf "== %s against somatic.vcf.gz: %d of %d somatic variants called, %d PASS calls: recall %.4f, precision %.4f\n",
           k, m, t, c, t ? m / t : 0, c ? m / c : 0 }'
done
