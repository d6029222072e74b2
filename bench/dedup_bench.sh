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
# threads for every tool; $BENCH_REPEATS (default 1, with `hot` 3) runs of
# each, the ratios taken as their median (the machine may be shared).  Prints wall and
# user+sys times, each ratio beside its goal (samtools pipeline 0.5, Picard
# 0.1; "met", or how far over with the largest stages of the driver's stage
# report), the peak memory of each driver run beside its goal (under 1 GB)
# and the metrics of Razed and Picard side by side.  With `hot` the input is
# a 2 Mb genome at 10x with $HOT_READS (default 900,000) reads stacked on one
# 400-base locus (bench/simulate_hot_locus.sh; $HOT_STARTS limits the pile to
# that many distinct starts, default any), the samtools goal is 0.282, the
# peaks are also measured with a piece boundary cutting the pile
# (--traverse_param 600200/1000), and Picard is left out unless
# $BENCH_PICARD=1.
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
repeats=${BENCH_REPEATS:-1}
if [ "$len" = hot ]; then
  repeats=${BENCH_REPEATS:-3}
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
echo "input: $(samtools view -c "$in") reads, $threads threads, $repeats run(s) of each" >&2

# Goals: the wall-time ratios of ours to each peer, and the peak memory.
if [ "$len" = hot ]; then sam_goal=0.282; else sam_goal=0.5; fi
pic_goal=0.1
mem_goal=1024

# /usr/bin/time -f "$tfmt": wall, user, system seconds and peak KB.
tfmt='%e %U %S %M'
# ours TAG [driver options]: LocusCollector then Razed.
ours() {
  local tag=$1; shift
  /usr/bin/time -f "$tfmt" -o "$work/$tag.lc.time" \
    "$driver" -t "$threads" -r "$dir/ref.fa" -i "$in" "$@" --algo LocusCollector "$work/$tag.score.txt.gz" \
    2>"$work/$tag.lc.log"
  /usr/bin/time -f "$tfmt" -o "$work/$tag.razed.time" \
    "$driver" -t "$threads" -r "$dir/ref.fa" -i "$in" "$@" --algo Razed --score_info "$work/$tag.score.txt.gz" \
      --metrics "$work/$tag.razed_metrics.txt" "$work/$tag.razed.bam" 2>"$work/$tag.razed.log"
}
samtools_pipeline() {
  /usr/bin/time -f "$tfmt" -o "$work/sam.time" bash -c '
    samtools collate -@ "$1" -O -u "$2" "$3/collate" \
      | samtools fixmate -@ "$1" -m -u - - \
      | samtools sort -@ "$1" -u -T "$3/sort" - \
      | samtools markdup -@ "$1" -f "$3/samtools_stats.txt" - "$3/samtools.bam"
    samtools index -@ "$1" "$3/samtools.bam"' _ "$threads" "$in" "$work"
}
# Sums of fields of time files: wall and user+sys seconds, peak MB.
wall() { cat "$@" | awk '{ s += $1 } END { printf "%.2f", s }'; }
cpu() { cat "$@" | awk '{ s += $2 + $3 } END { printf "%.2f", s }'; }
peak() { awk '{ printf "%d", $4 / 1024 }' "$1"; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# The largest stages by CPU of a driver log's stage report: where a ratio
# above its goal still goes.
stages() {
  grep -E '^[A-Za-z_:]+: [0-9]+ calls ' "$1" | grep -v -E '^(overall|execute|idle):' \
    | awk '{ printf "%s %.2f\n", $1, $4 + $6 }' | sort -k2,2gr | head -3 \
    | awk '{ printf "%s%s %s s", (NR > 1 ? ", " : ""), $1, $2 }'
}
verdict() { # value goal: "met" when value <= goal
  awk -v v="$1" -v g="$2" 'BEGIN { if (v <= g) print "met"; else printf "not met, %.3f over", v - g }'
}

ratios=() cratios=() pratios=()
for k in $(seq 1 "$repeats"); do
  ours run
  samtools_pipeline
  ratios+=("$(div "$(wall "$work/run.lc.time" "$work/run.razed.time")" "$(wall "$work/sam.time")")")
  cratios+=("$(div "$(cpu "$work/run.lc.time" "$work/run.razed.time")" "$(cpu "$work/sam.time")")")
  printf '%-44s %8s s wall %8s s user+sys   run %d: ratio wall %s, user+sys %s\n' \
    "LocusCollector + Razed ($threads threads)" "$(wall "$work/run.lc.time" "$work/run.razed.time")" \
    "$(cpu "$work/run.lc.time" "$work/run.razed.time")" "$k" "${ratios[-1]}" "${cratios[-1]}"
  printf '%-44s %8s s wall %8s s user+sys\n' "samtools collate/fixmate/sort/markdup" "$(wall "$work/sam.time")" \
    "$(cpu "$work/sam.time")"
  if [ "$picard" = 1 ]; then
    /usr/bin/time -f "$tfmt" -o "$work/pic.time" \
      PicardCommandLine MarkDuplicates I="$in" O="$work/picard.bam" M="$work/picard_metrics.txt" \
        CREATE_INDEX=true VALIDATION_STRINGENCY=SILENT >"$work/picard.log" 2>&1
    pratios+=("$(div "$(wall "$work/run.lc.time" "$work/run.razed.time")" "$(wall "$work/pic.time")")")
    printf '%-44s %8s s wall %8s s user+sys\n' "Picard MarkDuplicates" "$(wall "$work/pic.time")" "$(cpu "$work/pic.time")"
  fi
done
echo
r=$(median "${ratios[@]}")
v=$(verdict "$r" "$sam_goal")
printf 'ratio ours / samtools pipeline: wall %s (median of %s), user+sys %s; goal <= %s: %s\n' \
  "$r" "${ratios[*]}" "$(median "${cratios[@]}")" "$sam_goal" "$v"
[ "$v" = met ] || echo "  remaining cost, largest stages by CPU: Razed: $(stages "$work/run.razed.log"); LocusCollector: $(stages "$work/run.lc.log")"
if [ "$picard" = 1 ]; then
  r=$(median "${pratios[@]}")
  v=$(verdict "$r" "$pic_goal")
  printf 'ratio ours / Picard MarkDuplicates: wall %s (median of %s); goal <= %s: %s\n' "$r" "${pratios[*]}" \
    "$pic_goal" "$v"
  [ "$v" = met ] || echo "  remaining cost, largest stages by CPU: Razed: $(stages "$work/run.razed.log"); LocusCollector: $(stages "$work/run.lc.log")"
fi
# peaks TAG LABEL: the peak memory of both runs beside the goal.
peaks() {
  local lc rz over
  lc=$(peak "$work/$1.lc.time") rz=$(peak "$work/$1.razed.time")
  over=$(( (lc > rz ? lc : rz) - mem_goal ))
  if [ "$over" -lt 0 ]; then v=met; else v="not met, $((over + 1)) MB over"; fi
  printf 'peak memory%s: LocusCollector %s MB, Razed %s MB; goal < %s MB each: %s\n' "$2" "$lc" "$rz" "$mem_goal" "$v"
}
peaks run ""
if [ "$len" = hot ]; then
  # The same pile cut by a piece boundary: the piece after it holds the
  # pile's reads through its read-behind.
  ours cut --traverse_param 600200/1000
  peaks cut " (pile cut by a piece boundary, --traverse_param 600200/1000)"
  cmp -s <(samtools view "$work/run.razed.bam") <(samtools view "$work/cut.razed.bam") \
    || echo "  the cut run marked the reads differently" >&2
fi
echo
if [ "$picard" = 1 ]; then
  echo "metrics (Razed, then Picard):"
  grep -A1 '^LIBRARY' "$work/run.razed_metrics.txt" | cut -f1-10
  grep -A1 '^LIBRARY' "$work/picard_metrics.txt" | cut -f1-10 | tail -1
  echo "duplicates flagged: razed $(samtools view -c -f 0x400 "$work/run.razed.bam")," \
       "picard $(samtools view -c -f 0x400 "$work/picard.bam")," \
       "samtools $(samtools view -c -f 0x400 "$work/samtools.bam")"
else
  echo "metrics (Razed):"
  grep -A1 '^LIBRARY' "$work/run.razed_metrics.txt" | cut -f1-10
  echo "duplicates flagged: razed $(samtools view -c -f 0x400 "$work/run.razed.bam")," \
       "samtools $(samtools view -c -f 0x400 "$work/samtools.bam")"
fi
