#!/usr/bin/env bash
# Zuvurerove against bcftools mpileup | call -m and freebayes on a simulated
# 30x diploid sample with a known truth set: wall time, peak memory and
# SNP / indel precision, recall and F1 of all three at the same thread
# count, and Zuvurerove's wall time over the faster peer's.
#
#   bench/zuvurerove_bench.sh [DIR] [GENOME_MB] [COVERAGE] [THREADS]
#
# The sample (simulate_sample.sh "long": SNPs, indels up to 50 bases and
# repeat-unit changes in homopolymers and tandem repeats; 2x150 reads, bwa
# mem) is made once in DIR (default /tmp/ravelith-zuvurerove, 4 Mb, 30x,
# 8 threads).  The peers have no threads of their own for calling: the
# genome is cut into THREADS equal stretches called side by side (xargs
# -P) and the parts concatenated; their memory is that of the largest
# process.  Every call set and the truth are normalised with bcftools norm
# and compared by CHROM, POS, REF and ALT (truth_accuracy.py).  The driver
# is build/variant/driver unless DRIVER is set; SKIP_FREEBAYES=1 leaves
# freebayes out.  Writes DIR/accuracy.tsv and DIR/speed.tsv.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-/tmp/ravelith-zuvurerove}
mb=${2:-4}
cov=${3:-30}
threads=${4:-8}
driver=${DRIVER:-$top/build/variant/driver}
source "$top/bench/lib.sh"
require_driver "$driver"
require_tools art_illumina bwa samtools bcftools bgzip tabix python3
key="$mb $cov long"
if [ ! -s "$dir/sample.bam.bai" ] || [ "$(cat "$dir/key" 2>/dev/null)" != "$key" ]; then
  echo "simulating a ${mb} Mb diploid genome at ${cov}x in $dir" >&2
  rm -rf "$dir"
  "$top/bench/simulate_sample.sh" "$dir" "$mb" "$cov" "$threads" long >&2
  echo "$key" > "$dir/key"
fi
cd "$dir"
# THREADS stretches of about equal length over the contigs.
python3 - "$threads" > regions.txt <<'PY'
import sys
n = int(sys.argv[1])
contigs = [(l.split("\t")[0], int(l.split("\t")[1])) for l in open("ref.fa.fai")]
total = sum(c[1] for c in contigs)
step = (total + n - 1) // n
for name, length in contigs:
    for s in range(0, length, step):
        print("%s:%d-%d" % (name, s + 1, min(s + step, length)))
PY

timed() {
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o time.txt "$@" >/dev/null 2>err.txt || {
    cat err.txt >&2; echo "$label failed" >&2; exit 1; }
  read -r secs kb < time.txt
  printf '%s\t%.2f\t%d\n' "$label" "$secs" $(( kb / 1024 )) >> speed.tsv
}
printf 'caller\twall_s\tpeak_MB\n' > speed.tsv
timed zuvurerove "$driver" -t "$threads" -r ref.fa -i sample.bam --algo Zuvurerove zuvurerove.vcf.gz
timed bcftools bash -c "mkdir -p parts && rm -f parts/*
  xargs -P $threads -I R sh -c 'bcftools mpileup -r R -f ref.fa -a AD,DP sample.bam 2>/dev/null |
    bcftools call -m -v -Oz -o \"parts/bcf_\$(echo R | tr :- __).vcf.gz\" 2>/dev/null' < regions.txt
  bcftools concat -Oz -o bcftools.vcf.gz \$(sed 's/[:-]/_/g; s/^/parts\/bcf_/; s/\$/.vcf.gz/' regions.txt)"
callers="zuvurerove bcftools"
if [ "${SKIP_FREEBAYES:-0}" != 1 ] && command -v freebayes >/dev/null; then
  timed freebayes bash -c "mkdir -p parts
    xargs -P $threads -I R sh -c 'freebayes -r R -f ref.fa sample.bam > \"parts/fb_\$(echo R | tr :- __).vcf\" 2>/dev/null' < regions.txt
    bcftools concat -Oz -o freebayes.vcf.gz \$(sed 's/[:-]/_/g; s/^/parts\/fb_/; s/\$/.vcf/' regions.txt)"
  callers="$callers freebayes"
fi
args=""
for c in truth $callers; do
  bcftools norm -f ref.fa -m -any "$c.vcf.gz" 2>/dev/null | bcftools norm -f ref.fa -d exact 2>/dev/null |
    bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t%QUAL\t[%GT]\n' > "$c.norm.tsv"
  [ "$c" = truth ] || args="$args $c=$c.norm.tsv"
done
echo "sample: ${mb} Mb, ${cov}x, -t $threads"
column -t speed.tsv
python3 - <<'PY'
rows = [l.split("\t") for l in open("speed.tsv").read().splitlines()[1:]]
t = {r[0]: float(r[1]) for r in rows}
peers = [v for k, v in t.items() if k != "zuvurerove"]
print("wall time Zuvurerove / faster peer: %.3f" % (t["zuvurerove"] / min(peers)))
PY
python3 "$top/bench/truth_accuracy.py" truth.norm.tsv $args | tee accuracy.tsv
