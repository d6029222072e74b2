#!/usr/bin/env bash
# The structural-variant calls of TNfocus (small variants and structural
# variants in one run, bwa mem as the external aligner) beside those of TNsv
# (--call_output, the same aligner) on the simulated pair of
# bench/simulate_sv_pair.sh (40x tumor, 30x normal).
#
#   bench/tnfocus_sv_bench.sh [driver] [threads]
#
# Both runs get the same data and threads.  Prints, per algo, wall time and
# peak memory, per type (deletions, duplications and inversions of 300 bases
# or more, ends within 50 bases; translocations) precision, recall and F1 from
# bench/sv_accuracy.py; for TNfocus also the small-variant records of its
# merged VCF and whether bcftools reads that VCF in order; then the
# wall-time ratio.  A third run, TNfocus with --output_sv_pileup and
# --svtype ALL,-FUS (deletions and duplications from the sequence joins, weighed
# by the per-base depth of both samples), prints the same figures and the
# DPRATIO of each deletion and duplication that matches the truth.  Data and
# logs go to $BENCH_DIR (default /tmp/ravelith-tnfocus-sv-bench).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-${DRIVER:-$top/build-release/variant/driver}}
[ -x "$driver" ] || driver=$top/build/variant/driver
threads=${2:-4}
dir=${BENCH_DIR:-/tmp/ravelith-tnfocus-sv-bench}
[ -x "$driver" ] || { echo "driver not found: $driver" >&2; exit 1; }
driver=$(cd "$(dirname "$driver")" && pwd)/$(basename "$driver")
for tool in bwa bcftools python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/setup.sh installs it)" >&2; exit 1; }
done
mkdir -p "$dir"
data=$dir/pair
"$top/bench/simulate_sv_pair.sh" "$data" 40 30 "$threads" >"$dir/simulate.log" 2>&1 ||
  { tail -20 "$dir/simulate.log" >&2; exit 1; }
cd "$data"
rm -rf tnsv tnfocus tnfocus_depth
mkdir -p tnsv tnfocus tnfocus_depth

run_timed() {
  # Runs the command with its output in $1.log and "wall maxrss_kb" in $1.time.
  local stem=$1
  shift
  /usr/bin/time -f "%e %M" -o "$stem.time" "$@" >"$stem.log" 2>&1 || { tail -20 "$stem.log" >&2; exit 1; }
}

run_timed tnsv/run "$driver" -t "$threads" -r ref.fa -i tumor.bam -i normal.bam --algo TNsv \
  --tumor_sample TUMOR --normal_sample NORMAL --data_tmp_output tnsv/data.vcf.gz \
  --mate_tmp_output tnsv/mate.vcf.gz --realign_cmd "bwa mem -v 1 -t $threads ref.fa" \
  --call_output tnsv/calls.vcf tnsv/out
# The aligner reads FASTQ on its standard input and gets the reference as its
# last argument: bwa mem reads "-" as standard input.
run_timed tnfocus/run "$driver" -t "$threads" -r ref.fa -i tumor.bam -i normal.bam --algo TNfocus \
  --tumor_sample TUMOR --normal_sample NORMAL \
  --sv_map_cmd "bwamem() { bwa mem -v 1 -t $threads \"\$1\" -; }; bwamem" tnfocus/calls.vcf.gz
run_timed tnfocus_depth/run "$driver" -t "$threads" -r ref.fa -i tumor.bam -i normal.bam --algo TNfocus \
  --tumor_sample TUMOR --normal_sample NORMAL --output_sv_pileup --svtype ALL,-FUS \
  --sv_map_cmd "bwamem() { bwa mem -v 1 -t $threads \"\$1\" -; }; bwamem" tnfocus_depth/calls.vcf.gz

echo "TNsv and TNfocus (bwa mem as the aligner) on $data, $threads threads"
for tool in tnsv tnfocus tnfocus_depth; do
  calls=$tool/calls.vcf
  [ "$tool" != tnsv ] && calls=$tool/calls.vcf.gz
  read -r wall rss <"$tool/run.time"
  printf '%-13s wall %6.2f s  peak memory %6.1f MB\n' "$tool" "$wall" "$(echo "$rss / 1024" | bc -l)"
  python3 "$top/bench/sv_accuracy.py" truth.vcf.gz "$calls" |
    awk -v t="$tool" '{printf "%-13s %-3s truth %2d calls %2d precision %.3f recall %.3f F1 %.3f\n", t, $1, $2, $3, $6, $7, $8}'
done
small=$(bcftools view -H tnfocus/calls.vcf.gz | grep -vc 'SVTYPE=' || true)
svs=$(bcftools view -H tnfocus/calls.vcf.gz | grep -c 'SVTYPE=' || true)
sorted=no
if bcftools view -H tnfocus/calls.vcf.gz | awk -F'\t' 'BEGIN{ok=1} $1==c && $2<p {ok=0} {c=$1; p=$2} END{exit !ok}' &&
  bcftools index -s tnfocus/calls.vcf.gz >/dev/null 2>&1; then
  sorted=yes
fi
echo "tnfocus  merged VCF: $small small-variant and $svs structural-variant records; sorted and indexed: $sorted"
read -r a _ <tnsv/run.time
read -r b _ <tnfocus/run.time
echo "wall-time ratio TNfocus/TNsv: $(echo "$b / $a" | bc -l | cut -c1-5)"
# The depth ratios of the deletions and duplications of the truth found
# (ends within 100 bases).
echo "tnfocus_depth DPRATIO of the deletions and duplications of the truth (expected about 0.5 and 1.5):"
bcftools query -f '%CHROM\t%POS\t%INFO/SVTYPE\t%INFO/END\t%INFO/DPRATIO\n' -i 'INFO/SVTYPE="DEL" || INFO/SVTYPE="DUP"' \
  tnfocus_depth/calls.vcf.gz >tnfocus_depth/ratios.tsv
bcftools query -f '%CHROM\t%POS\t%INFO/SVTYPE\t%INFO/END\n' -i 'INFO/SVTYPE="DEL" || INFO/SVTYPE="DUP"' truth.vcf.gz |
  awk -F'\t' 'NR==FNR {c[NR]=$1; p[NR]=$2; t[NR]=$3; e[NR]=$4; n=NR; next}
    {for (i = 1; i <= n; ++i) if (c[i]==$1 && t[i]==$3 && (p[i]-$2)^2 <= 10000 && (e[i]-$4)^2 <= 10000)
       printf "  %s %s:%d-%d DPRATIO %s\n", $3, $1, $2, $4, $5}' - tnfocus_depth/ratios.tsv
