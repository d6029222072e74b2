#!/usr/bin/env bash
# Wall time of CNV's read counting (--create_coverage) against
# `samtools bedcov -c` counting the same reads over the same targets, on the
# same BAM, and whether the counts agree.
#
#   bench/cnv_bench.sh [driver] [reads]
#
# The BAM is that of bench/simulate_bench_bam.sh (default 2,400,000 reads,
# about 40x of a random 6 Mb genome; cached in $BENCH_DIR, default
# /tmp/ravelith-cnv-bench).  The targets are 200-base regions every 2 kb, as
# dense as the exons of a capture design.  The driver runs with -t
# $BENCH_THREADS (default 8); samtools bedcov has no threads of its own, so
# it also runs once per thread on its share of the targets, in parallel (the
# fair comparison); both ratios are printed.  Wall and CPU times are shown:
# on a loaded machine the wall time of a multi-threaded run says little.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-${DRIVER:-$top/build-release/variant/driver}}
[ -x "$driver" ] || driver=$top/build/variant/driver
nreads=${2:-2400000}
dir=${BENCH_DIR:-/tmp/ravelith-cnv-bench}
threads=${BENCH_THREADS:-8}
mkdir -p "$dir"
[ -x "$driver" ] || { echo "driver not found: $driver" >&2; exit 1; }
for tool in samtools art_illumina bwa python3; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/setup.sh installs it)" >&2; exit 1; }
done

. "$top/bench/simulate_bench_bam.sh"
simulate_bench_bam "$dir" "$nreads" "$threads"
bam=$dir/in.bam
ref=$dir/ref.fa
echo "input: $(samtools view -c "$bam") records, $(stat -c %s "$bam") bytes, $threads threads"

work=$(mktemp -d "${TMPDIR:-/tmp}/cnv_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
awk 'BEGIN { OFS = "\t" } { for (p = 1000; p + 1200 < $2; p += 2000) print $1, p, p + 200, $1 "_" p }' \
  "$ref.fai" > "$work/targets.bed"
echo "targets: $(wc -l < "$work/targets.bed")"

timed() {
  local label=$1; shift
  /usr/bin/time -f "%e %M %U %S" -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || {
    cat "$work/err.txt" >&2; echo "$label failed" >&2; exit 1; }
  read -r secs kb user sys < "$work/time.txt"
  printf '%-44s %8.2f s wall %8.2f s CPU %8d MB\n' "$label:" "$secs" \
    "$(python3 -c 'import sys; print(float(sys.argv[1]) + float(sys.argv[2]))' "$user" "$sys")" $(( kb / 1024 ))
  echo "$secs" > "$work/last.txt"
}

cat "$bam" > /dev/null
# Padding 0 and no merging: the targets stay as written, so that both tools
# count over the same regions.
timed "driver -t $threads --algo CNV" "$driver" -t "$threads" --traverse_param 200000/1000 -r "$ref" -i "$bam" \
  --algo CNV --target "$work/targets.bed" --target_padding 0 --target_min_split -1 --create_coverage "$work/cnv.tsv"
d=$(cat "$work/last.txt")
timed "samtools bedcov -c (one process)" samtools bedcov -c -g 0x100 "$work/targets.bed" "$bam"
timed_one=$(cat "$work/last.txt")
samtools bedcov -c -g 0x100 "$work/targets.bed" "$bam" > "$work/bedcov.txt"
split -n "l/$threads" -d "$work/targets.bed" "$work/part."
# shellcheck disable=SC2016
timed "samtools bedcov -c ($threads processes)" sh -c 'for p in "$1"/part.*; do
    samtools bedcov -c -g 0x100 "$p" "$2" > "$p.out" & done; wait' sh "$work" "$bam"
s=$(cat "$work/last.txt")
python3 -c "import sys; d, a, b = map(float, sys.argv[1:4]); print('ratio driver/bedcov (one process): %.3f' % (d / a)); print('ratio driver/bedcov (%s processes): %.3f' % (sys.argv[4], d / b))" \
  "$d" "$timed_one" "$s" "$threads"

if grep -v '^#' "$work/cnv.tsv" | tail -n +2 | cmp -s - <(cut -f 1-4,6 "$work/bedcov.txt"); then
  echo "counts agree with samtools bedcov -c"
else
  echo "counts DIFFER from samtools bedcov -c"; exit 1
fi
