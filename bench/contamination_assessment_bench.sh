#!/usr/bin/env bash
# ContaminationAssessment against `samtools mpileup -Q 20 -q 20 -l sites` over
# the same population sites: wall time and peak resident memory of each, the
# ratio ours / mpileup (goal: at most 0.5 at 8 threads, mpileup being
# single-threaded), and ours at 1 thread for the memory that must not grow
# with the pieces in flight (goal: under 200 MB at 8 threads).
#
#   bench/contamination_assessment_bench.sh [DIR] [THREADS] [MB] [COVERAGE]
#
# Defaults: /tmp/ravelith-contamination-bench 8 5.5 60.  The data is made by
# the tests' simulation (variant/test/algo/contamination/simulate_contamination.py):
# a random reference of MB megabases, population sites 800 to 1030 bases
# apart (about 6,000 on 5.5 Mb), two individuals at COVERAGE-fold and a 3%
# mixture of the second into the first; cached in DIR.  The driver is $DRIVER
# (default build/variant/driver).  With BASELINE set to another driver (the
# one before a change), it runs too and both reports and base reports must
# be byte for byte the same.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-/tmp/ravelith-contamination-bench}
threads=${2:-8}
mb=${3:-5.5}
cov=${4:-60}
driver=${DRIVER:-$top/build/variant/driver}
[ -x "$driver" ] || { echo "driver not found: $driver (set DRIVER)" >&2; exit 1; }
source "$top/bench/lib.sh"
require_tools samtools bcftools bgzip tabix bwa art_illumina python3 /usr/bin/time
mkdir -p "$dir/out"
length=$(python3 -c "print(int(float('$mb') * 1000000))")
data=$dir/data
if [ "$(cat "$dir/made" 2>/dev/null)" != "$length $cov" ] || [ ! -s "$data/mix_3.bam.bai" ]; then
  echo "simulating ${mb} Mb at ${cov}x in $data (a few minutes)" >&2
  rm -rf "$data"
  python3 "$top/variant/test/algo/contamination/simulate_contamination.py" --spacing 800,1030 "$data" "$length" "$cov" 7 3
  bcftools query -f '%CHROM\t%POS\n' "$data/pop.vcf.gz" > "$data/sites.txt"
  echo "$length $cov" > "$dir/made"
fi
bam=$data/mix_3.bam
echo "input: ${mb} Mb, $(samtools idxstats "$bam" | awk '{ n += $3 } END { print n }') mapped reads," \
  "$(wc -l < "$data/sites.txt") population sites, threads $threads"

# ContaminationAssessment by driver $1 at $2 threads, writing $3.txt and $3.bases.txt.
contamination() {
  timed "$4" "$1" -t "$2" -r "$data/ref.fa" -i "$bam" --algo ContaminationAssessment --pop_vcf "$data/pop.vcf.gz" \
    --genotype_vcf "$data/genotype.vcf.gz" --base_report "$3.bases.txt" "$3.txt"
}

cat "$bam" > /dev/null
contamination "$driver" "$threads" "$dir/out/ours" "ContaminationAssessment -t $threads"
read -r ours oursCpu oursMb < "$dir/last.txt"
timed "samtools mpileup -Q 20 -q 20 -l sites" \
  samtools mpileup -Q 20 -q 20 -l "$data/sites.txt" -f "$data/ref.fa" -o "$dir/out/mpileup.txt" "$bam"
read -r theirs theirsCpu theirsMb < "$dir/last.txt"
contamination "$driver" 1 "$dir/out/ours1" "ContaminationAssessment -t 1"
cmp -s "$dir/out/ours.txt" "$dir/out/ours1.txt" && cmp -s "$dir/out/ours.bases.txt" "$dir/out/ours1.bases.txt" ||
  { echo "the reports at -t 1 and -t $threads differ" >&2; exit 1; }
awk -v a="$ours" -v b="$theirs" -v c="$oursCpu" -v d="$theirsCpu" -v m="$oursMb" -v t="$threads" 'BEGIN {
  printf "ratio ours -t %s / mpileup: wall %.3f (goal <= 0.5), cpu %.3f; peak memory %d MB (goal < 200)\n",
    t, a / b, c / d, m }'
echo "report: $(tail -n +2 "$dir/out/ours.txt")"
if [ -n "${BASELINE:-}" ]; then
  contamination "$BASELINE" "$threads" "$dir/out/baseline" "baseline ContaminationAssessment -t $threads"
  for f in txt bases.txt; do
    cmp "$dir/out/baseline.$f" "$dir/out/ours.$f" || { echo "output $f differs from the baseline's" >&2; exit 1; }
  done
  echo "report and base report: byte for byte the baseline's"
fi
