#!/usr/bin/env bash
# How the germline pipeline's cost grows with the genome: LocusCollector,
# Razed, QualCal, then Zuvurerove with the one-pass metrics (AlignmentStat,
# InsertSizeMetricAlgo, QualDistribution, MeanQualityByCycle, GCBias,
# WgsMetricsAlgo) in one run, on simulated diploid genomes of each size at
# the same coverage.  Prints wall, CPU (user + sys) and peak memory of every
# stage per size, then CPU per megabase and the largest peak per size: cost
# should grow linearly with bases and reads (CPU per Mb flat) and memory stay
# flat.  Ends with a projection for a 3.1 Gb genome at the same coverage on
# THREADS cores, from the CPU per Mb of the largest size and the pass's
# parallel efficiency measured there.
#
#   bench/growth_bench.sh [SIZES_MB] [COVERAGE] [THREADS]
#
# Defaults: "25 50 100", 30x, 8 threads.  The samples are written straight
# as aligned SAM (bench/simulate_genome_sample.py: no aligner, 2x150 pairs,
# SNPs, a few duplicates) and sorted into $BENCH_DIR/<size>
# (default /tmp/ravelith-growth), kept between runs of the same key; a
# 100 Mb sample takes about 11 GB of disk while it is sorted.  The driver is
# build/variant/driver unless DRIVER is set.  Wall times are only meaningful
# on an idle machine: CPU time and peak memory are the figures to compare.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sizes=${1:-"25 50 100"}
cov=${2:-30}
threads=${3:-8}
base=${BENCH_DIR:-/tmp/ravelith-growth}
driver=${DRIVER:-$top/build/variant/driver}
source "$top/bench/lib.sh"
require_driver "$driver"
require_tools samtools bgzip tabix python3 /usr/bin/time

summary=$base/summary.tsv
mkdir -p "$base"
printf 'mb\treads\tcpu_s\twall_s\tpeak_mb\n' > "$summary"
for mb in $sizes; do
  dir=$base/$mb
  key="$mb $cov v1"
  if [ ! -s "$dir/sample.bam.bai" ] || [ "$(cat "$dir/key" 2>/dev/null)" != "$key" ]; then
    echo "simulating a ${mb} Mb diploid genome at ${cov}x in $dir" >&2
    rm -rf "$dir"
    mkdir -p "$dir"
    python3 "$top/bench/simulate_genome_sample.py" "$dir" "$mb" "$cov" 31 |
      samtools sort -@"$threads" -m 1G -T "$dir/sort" -o "$dir/sample.bam" - 2>/dev/null
    samtools index -@"$threads" "$dir/sample.bam"
    samtools faidx "$dir/ref.fa"
    bgzip -f "$dir/known.vcf"
    tabix -f -p vcf "$dir/known.vcf.gz"
    echo "$key" > "$dir/key"
  fi
  reads=$(samtools idxstats "$dir/sample.bam" | awk '{ n += $3 + $4 } END { print n }')
  echo "== ${mb} Mb, $reads reads, $threads threads"
  cpu=0 wall=0 peak=0
  stage() {
    timed "$@"
    local w c m
    read -r w c m < "$dir/last.txt"
    cpu=$(awk -v a="$cpu" -v b="$c" 'BEGIN { print a + b }')
    wall=$(awk -v a="$wall" -v b="$w" 'BEGIN { print a + b }')
    [ "$m" -gt "$peak" ] && peak=$m
    return 0
  }
  out=$dir/out
  rm -rf "$out"
  mkdir -p "$out"
  stage "  LocusCollector" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dir/sample.bam" \
    --algo LocusCollector "$out/score.txt.gz"
  stage "  Razed" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dir/sample.bam" \
    --algo Razed --score_info "$out/score.txt.gz" --metrics "$out/dedup_metrics.txt" "$out/dedup.bam"
  stage "  QualCal" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$out/dedup.bam" \
    --algo QualCal -k "$dir/known.vcf.gz" "$out/recal.txt"
  stage "  Zuvurerove + metrics" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$out/dedup.bam" -q "$out/recal.txt" \
    --algo Zuvurerove "$out/calls.vcf.gz" \
    --algo AlignmentStat "$out/aln_metrics.txt" --algo InsertSizeMetricAlgo "$out/is_metrics.txt" \
    --algo QualDistribution "$out/qd_metrics.txt" --algo MeanQualityByCycle "$out/mq_metrics.txt" \
    --algo GCBias --summary "$out/gc_summary.txt" "$out/gc_metrics.txt" \
    --algo WgsMetricsAlgo "$out/wgs_metrics.txt"
  printf '%s\t%s\t%s\t%s\t%s\n' "$mb" "$reads" "$cpu" "$wall" "$peak" >> "$summary"
  rm -rf "$out"
done

echo
python3 - "$summary" "$threads" <<'PY'
import sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])][1:]
threads = int(sys.argv[2])
if not rows:
    sys.exit(0)
print("%8s %12s %10s %14s %16s %10s" % ("Mb", "reads", "cpu s", "cpu s per Mb", "cpu us per read", "peak MB"))
first = None
for mb, reads, cpu, wall, peak in rows:
    mb, reads, cpu, wall, peak = float(mb), int(reads), float(cpu), float(wall), int(peak)
    print("%8g %12d %10.1f %14.3f %16.2f %10d" % (mb, reads, cpu, cpu / mb, 1e6 * cpu / max(reads, 1), peak))
    if first is None:
        first = (mb, cpu, peak)
mb, reads, cpu, wall, peak = rows[-1]
mb, cpu, wall, peak = float(mb), float(cpu), float(wall), int(peak)
if len(rows) > 1:
    print("growth from %g to %g Mb: cpu per Mb x%.2f (goal 1.00, linear), peak x%.2f (goal flat)"
          % (first[0], mb, (cpu / mb) / (first[1] / first[0]), peak / max(first[2], 1)))
# The pass keeps `threads` cores this busy at the largest size.
eff = min(1.0, cpu / max(wall, 1e-9) / threads)
full = cpu / mb * 3100
print("projection for 3.1 Gb at the same coverage: %.1f cpu hours; %.1f h on %d cores at the measured "
      "parallel efficiency %.2f, %.1f h on 8 cores fully used; peak about %d MB if memory stays flat"
      % (full / 3600, full / 3600 / threads / max(eff, 0.05), threads, eff, full / 3600 / 8, peak))
PY
