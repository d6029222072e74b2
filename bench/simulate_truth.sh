#!/usr/bin/env bash
# Accuracy of the germline callers on a simulated diploid sample with a known
# truth set.
#
# A random genome (with homopolymer and short tandem repeat stretches) gets
# random SNPs and small indels (1 to 10 bases), a third of them homozygous,
# applied to two haplotypes; art_illumina simulates 2x150 reads from both
# (half the coverage each), bwa mem aligns them.  Then Radizoriv (SNPs and
# indels), bcftools mpileup | bcftools call -m and freebayes call the same
# BAM; every call set and the truth are normalised with bcftools norm (left
# alignment, multi-allelic records split) and compared by CHROM, POS, REF and
# ALT: SNP and indel precision, recall and F1 for each caller, and the
# genotype agreement between Radizoriv and bcftools on the sites both call.
#
#   bench/simulate_truth.sh [DIR] [GENOME_MB] [COVERAGE] [THREADS]
#
# DIR defaults to /tmp/ravelith_truth (kept between runs of the same size);
# the driver is build/variant/driver unless DRIVER is set.  Prints one table; also
# writes DIR/accuracy.tsv.  SKIP_FREEBAYES=1 leaves freebayes out;
# SIMULATE_ONLY=1 stops once the data is made.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/simulate_diploid.sh"
dir=${1:-/tmp/ravelith_truth}
mb=${2:-4}
cov=${3:-30}
threads=${4:-8}
driver=${DRIVER:-$top/build/variant/driver}
mkdir -p "$dir"
source "$top/bench/lib.sh"
require_tools art_illumina bwa samtools bcftools bgzip tabix python3
[ "${SIMULATE_ONLY:-0}" = 1 ] || [ -x "$driver" ] || { echo "no driver at $driver (build first)" >&2; exit 1; }

key="$mb $cov"
if [ ! -s "$dir/sample.bam.bai" ] || [ "$(cat "$dir/key" 2>/dev/null)" != "$key" ]; then
  echo "simulating a ${mb} Mb diploid genome at ${cov}x in $dir" >&2
  simulate_diploid_genome "$dir" "$mb"
  samtools faidx "$dir/ref.fa"
  bwa index "$dir/ref.fa" 2>/dev/null
  half=$(python3 -c "print($cov / 2)")
  art_illumina -q -ss HS25 -i "$dir/hapA.fa" -p -l 150 -f "$half" -m 400 -s 50 -rs 361 -na -o "$dir/a_" >/dev/null
  art_illumina -q -ss HS25 -i "$dir/hapB.fa" -p -l 150 -f "$half" -m 400 -s 50 -rs 362 -na -o "$dir/b_" >/dev/null
  cat "$dir/a_1.fq" "$dir/b_1.fq" > "$dir/r_1.fq"
  cat "$dir/a_2.fq" "$dir/b_2.fq" > "$dir/r_2.fq"
  bwa mem -v 1 -t "$threads" -R '@RG\tID:truth\tSM:TRUTH\tPL:ILLUMINA\tLB:lib1' "$dir/ref.fa" \
      "$dir/r_1.fq" "$dir/r_2.fq" 2>/dev/null | samtools sort -@2 -m 384M -o "$dir/sample.bam" - 2>/dev/null
  samtools index "$dir/sample.bam"
  rm -f "$dir"/a_*.fq "$dir"/b_*.fq "$dir"/r_*.fq
  bgzip -f "$dir/truth.vcf"
  tabix -f -p vcf "$dir/truth.vcf.gz"
  echo "$key" > "$dir/key"
fi
[ "${SIMULATE_ONLY:-0}" != 1 ] || exit 0

cd "$dir"
echo "calling" >&2
"$driver" -t "$threads" -r ref.fa -i sample.bam --algo Radizoriv --var_type both radizoriv.vcf.gz 2> radizoriv.log
bcftools mpileup --threads "$threads" -f ref.fa -a AD,DP sample.bam 2>/dev/null |
  bcftools call -m -v -Oz -o bcftools.vcf.gz 2>/dev/null
callers="radizoriv bcftools"
if [ "${SKIP_FREEBAYES:-0}" != 1 ] && command -v freebayes >/dev/null; then
  freebayes -f ref.fa sample.bam 2>/dev/null | bgzip -c > freebayes.vcf.gz
  callers="$callers freebayes"
fi
for c in truth $callers; do
  bcftools norm -f ref.fa -m -any "$c.vcf.gz" 2>/dev/null | bcftools norm -f ref.fa -d exact 2>/dev/null |
    bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t%QUAL\t[%GT]\n' > "$c.norm.tsv"
done

args=""
for c in $callers; do args="$args $c=$c.norm.tsv"; done
python3 "$top/bench/truth_accuracy.py" truth.norm.tsv $args | tee accuracy.tsv
