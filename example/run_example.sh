#!/usr/bin/env bash
# The example job: the germline pipeline on the sample of germline.bam (EX3),
# as run on a new sample, then a short summary of what it wrote.
#
#   1. LocusCollector, then Razed: duplicates marked, dedup.bam and its metrics
#   2. QualCal: a base quality recalibration table (known.vcf.gz as known sites)
#   3. Zuvurerove, reads recalibrated with -q: a VCF and a gVCF in one pass
#   4. quality-control metrics of dedup.bam, six algos in one pass
#   5. a gVCF of the second sample (reads2.bam, EX2), and ZIVAvever over both
#   6. the calls compared with truth.vcf.gz by bcftools: precision and recall
#
#   example/run_example.sh [driver] [output directory]
#
# Without a driver argument (or $DRIVER) it takes the driver of
# scripts/example.sh's release build (build-release/), else that of
# scripts/build.sh (build/), else the one on the PATH.  THREADS (default 2)
# sets the thread count.  The ReadWriter job of earlier versions is
# example/run_read_writer.sh.
set -euo pipefail
source "$(dirname "$0")/job_setup.sh"
start_steps

step "duplicates (LocusCollector, Razed)" \
  "$driver" -t "$t" -r "$ref" -i "$here/germline.bam" --algo LocusCollector score.txt.gz
step "" "$driver" -t "$t" -r "$ref" -i "$here/germline.bam" \
  --algo Razed --score_info score.txt.gz --metrics dedup_metrics.txt dedup.bam
step "base quality recalibration (QualCal)" \
  "$driver" -t "$t" -r "$ref" -i dedup.bam --algo QualCal -k "$here/known.vcf.gz" recal.txt
step "variant calls, VCF and gVCF in one pass (Zuvurerove -q)" \
  "$driver" -t "$t" -r "$ref" -i dedup.bam -q recal.txt \
  --algo Zuvurerove calls.vcf.gz --algo Zuvurerove --emit_mode gvcf EX3.g.vcf.gz
step "quality-control metrics in one pass" \
  "$driver" -t "$t" -r "$ref" -i dedup.bam \
  --algo AlignmentStat aln_metrics.txt --algo InsertSizeMetricAlgo is_metrics.txt \
  --algo QualDistribution qd_metrics.txt --algo MeanQualityByCycle mq_metrics.txt \
  --algo GCBias --summary gc_summary.txt gc_metrics.txt --algo WgsMetricsAlgo wgs_metrics.txt
step "joint genotyping of two samples (Zuvurerove gVCF of EX2, ZIVAvever)" \
  "$driver" -t "$t" -r "$ref" -i "$here/reads2.bam" --algo Zuvurerove --emit_mode gvcf EX2.g.vcf.gz
step "" "$driver" -t "$t" -r "$ref" --algo ZIVAvever -v EX3.g.vcf.gz -v EX2.g.vcf.gz joint.vcf.gz

# A named column of a metrics table: its value in the first data row after
# the header line that holds the name (or, given a third argument, in the row
# whose first field is that).
field() { # file name [row]
  awk -F'\t' -v k="$2" -v row="${3:-}" '
    c && (row == "" || $1 == row) { print $c; exit }
    !c { for (i = 1; i <= NF; ++i) if ($i == k) c = i }' "$1"
}

echo
echo "== wrote in $out"
ls
echo
echo "== duplicates (dedup_metrics.txt): PERCENT_DUPLICATION $(field dedup_metrics.txt PERCENT_DUPLICATION)" \
     "of $(field dedup_metrics.txt READ_PAIRS_EXAMINED) pairs"
echo "== alignment (aln_metrics.txt, PAIR): TOTAL_READS $(field aln_metrics.txt TOTAL_READS PAIR)," \
     "PCT_PF_READS_ALIGNED $(field aln_metrics.txt PCT_PF_READS_ALIGNED PAIR)," \
     "MEAN_READ_LENGTH $(field aln_metrics.txt MEAN_READ_LENGTH PAIR)"
echo "== coverage (wgs_metrics.txt): MEAN_COVERAGE $(field wgs_metrics.txt MEAN_COVERAGE)," \
     "PCT_10X $(field wgs_metrics.txt PCT_10X); insert size (is_metrics.txt): MEDIAN_INSERT_SIZE $(field is_metrics.txt MEDIAN_INSERT_SIZE)"
echo "== calls of calls.vcf.gz: $(bcftools view -H -v snps calls.vcf.gz | wc -l) SNPs," \
     "$(bcftools view -H -v indels calls.vcf.gz | wc -l) indels," \
     "$(bcftools view -H -v mnps,other calls.vcf.gz | wc -l) others;" \
     "$(bcftools view -H -i 'GT="AA"' calls.vcf.gz | wc -l) homozygous"
echo "== gVCF EX3.g.vcf.gz: $(bcftools view -H -i 'INFO/END > 0' EX3.g.vcf.gz | wc -l) reference blocks," \
     "$(bcftools view -H -i 'GT="alt"' EX3.g.vcf.gz | wc -l) variant records"
echo "== first records of joint.vcf.gz (samples $(bcftools query -l joint.vcf.gz | paste -sd ' '))"
bcftools view -H joint.vcf.gz | awk 'NR <= 5' | cut -f1-7,10- | cut -c1-150

# Precision and recall: calls and truth split into one allele per record and
# left-aligned, then matched by position and alleles.
bcftools norm -f "$ref" -m -any -Oz -o calls.norm.vcf.gz calls.vcf.gz 2>/dev/null
bcftools index -t -f calls.norm.vcf.gz
bcftools isec -c none -n =2 -w 1 -Ov -o matched.vcf "$here/truth.vcf.gz" calls.norm.vcf.gz
truth=$(bcftools view -H "$here/truth.vcf.gz" | wc -l)
called=$(bcftools view -H calls.norm.vcf.gz | wc -l)
matched=$(bcftools view -H matched.vcf | wc -l)
awk -v m="$matched" -v c="$called" -v t="$truth" 'BEGIN {
  printf "== against truth.vcf.gz: %d of %d true variants called, %d calls: recall %.4f, precision %.4f\n",
         m, t, c, t ? m / t : 0, c ? m / c : 0 }'
