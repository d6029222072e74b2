#!/usr/bin/env bash
# Wall time of duplicate marking: LocusCollector + Razed against Picard
# MarkDuplicates and against the samtools collate/fixmate/sort/markdup
# pipeline, on the same simulated BAM with the same thread count.
#
#   bench/dedup_bench.sh [driver] [contig_length] [coverage]
#   bench/dedup_bench.sh [driver] hot
#
# Simulates Illumina 2x100 pairs with art_illumina on a random reference of
# two contigs (contig_length, default 3,000,000, and half of it), at the
# given coverage (default 30), gives them flow-cell names and injects
# duplicates (about 15% of the pairs copied once or more, 40% of the copies
# optical), aligns them with bwa mem and sorts them
# (variant/test/algo/razed/simulate_dup_bam.sh).  Data is cached in
# $BENCH_DIR (default /tmp/ravelith-dedup-bench).  $BENCH_THREADS (default 4)
# threads for every tool.  Prints the wall times, the ratios and the metrics
# of Razed and Picard side by side.  With `hot` the input is a 2 Mb genome at
# 10x with $HOT_READS (default 900,000) reads stacked on one 400-base locus
# (bench/simulate_hot_locus.sh; $HOT_STARTS limits the pile to that many
# distinct starts, default any) and the peak memory of each driver run is
# printed too (goal: under 1 GB); Picard is left out unless $BENCH_PICARD=1.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-${DRIVER:-$top/build-release/variant/driver}}
[ -x "$driver" ] || driver=$top/build/variant/driver
len=${2:-3000000}
cov=${3:-30}
dir=${BENCH_DIR:-/tmp/ravelith-dedup-bench}
threads=${BENCH_THREADS:-4}
[ -x "$driver" ] || { echo "driver not found: $driver" >&2; exit 1; }
for tool in samtools PicardCommandLine art_illumina bwa; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/setup.sh installs it)" >&2; exit 1; }
done

picard=1
if [ "$len" = hot ]; then
  . "$top/bench/simulate_hot_locus.sh"
  simulate_hot_locus "$dir" "${HOT_READS:-900000}" "$threads" "${HOT_STARTS:-0}"
  in=$dir/hot.bam
  picard=${BENCH_PICARD:-0}
else
  key="$len $cov"
  if [ ! -s "$dir/sample.bam.bai" ] || [ "$(cat "$dir/key" 2>/dev/null)" != "$key" ]; then
    echo "simulating ${cov}x over $((len + len / 2)) bases in $dir" >&2
    rm -rf "$dir"
    "$top/variant/test/algo/razed/simulate_dup_bam.sh" "$dir" "$len" "$cov" "$threads" 7 2>&1 | grep -v '^Warning' >&2 || true
    echo "$key" > "$dir/key"
  fi
  in=$dir/sample.bam
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/dedup_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "input: $(samtools view -c "$in") reads, $threads threads" >&2

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$2"; }

peak() { awk '{ printf "%d", $1 / 1024 }' "$1"; }
t0=$(now)
/usr/bin/time -f %M -o "$work/lc.mem" \
  "$driver" -t "$threads" -r "$dir/ref.fa" -i "$in" --algo LocusCollector "$work/score.txt.gz" 2>"$work/lc.log"
/usr/bin/time -f %M -o "$work/razed.mem" \
  "$driver" -t "$threads" -r "$dir/ref.fa" -i "$in" --algo Razed --score_info "$work/score.txt.gz" \
    --metrics "$work/razed_metrics.txt" "$work/razed.bam" 2>"$work/razed.log"
t1=$(now)
ours=$(elapsed "$t0" "$t1")

t0=$(now)
samtools collate -@ "$threads" -O -u "$in" "$work/collate" \
  | samtools fixmate -@ "$threads" -m -u - - \
  | samtools sort -@ "$threads" -u -T "$work/sort" - \
  | samtools markdup -@ "$threads" -f "$work/samtools_stats.txt" - "$work/samtools.bam"
samtools index -@ "$threads" "$work/samtools.bam"
t1=$(now)
sam=$(elapsed "$t0" "$t1")

if [ "$picard" = 1 ]; then
  t0=$(now)
  PicardCommandLine MarkDuplicates I="$in" O="$work/picard.bam" M="$work/picard_metrics.txt" \
      CREATE_INDEX=true VALIDATION_STRINGENCY=SILENT >"$work/picard.log" 2>&1
  t1=$(now)
  pic=$(elapsed "$t0" "$t1")
fi

ratio() { python3 -c "import sys; print('%.3f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
printf '%-44s %8s s\n' "LocusCollector + Razed ($threads threads)" "$ours"
printf '%-44s %8s MB, Razed %s MB (goal < 1024 each)\n' "  peak memory: LocusCollector" "$(peak "$work/lc.mem")" \
       "$(peak "$work/razed.mem")"
printf '%-44s %8s s   ratio %s (goal <= 0.5)\n' "samtools collate/fixmate/sort/markdup" "$sam" "$(ratio "$ours" "$sam")"
[ "$picard" = 1 ] &&
  printf '%-44s %8s s   ratio %s (goal <= 0.1)\n' "Picard MarkDuplicates" "$pic" "$(ratio "$ours" "$pic")"
echo
if [ "$picard" = 1 ]; then
  echo "metrics (Razed, then Picard):"
  grep -A1 '^LIBRARY' "$work/razed_metrics.txt" | cut -f1-10
  grep -A1 '^LIBRARY' "$work/picard_metrics.txt" | cut -f1-10 | tail -1
  echo "duplicates flagged: razed $(samtools view -c -f 0x400 "$work/razed.bam")," \
       "picard $(samtools view -c -f 0x400 "$work/picard.bam")," \
       "samtools $(samtools view -c -f 0x400 "$work/samtools.bam")"
else
  echo "metrics (Razed):"
  grep -A1 '^LIBRARY' "$work/razed_metrics.txt" | cut -f1-10
  echo "duplicates flagged: razed $(samtools view -c -f 0x400 "$work/razed.bam")," \
       "samtools $(samtools view -c -f 0x400 "$work/samtools.bam")"
fi
