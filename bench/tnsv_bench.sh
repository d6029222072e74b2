#!/usr/bin/env bash
# Somatic structural-variant calls of TNsv (--call_output, the evidence pass
# and the calling together) beside delly (`delly call` on the tumor and the
# normal, then `delly filter -f somatic`) on the simulated pair of
# bench/simulate_sv_pair.sh (40x tumor, 30x normal).
#
#   bench/tnsv_bench.sh [driver] [threads]
#
# Both tools get the same data and the same threads (delly through
# OMP_NUM_THREADS).  Prints, per tool, wall time and peak memory, and per
# type (deletions, duplications and inversions of 300 bases or more, ends
# within 50 bases; translocations) precision, recall and F1 from
# bench/sv_accuracy.py, then the wall-time ratio.  Data and logs go to
# $BENCH_DIR (default /tmp/ravelith-tnsv-bench).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-${DRIVER:-$top/build-release/variant/driver}}
[ -x "$driver" ] || driver=$top/build/variant/driver
threads=${2:-4}
dir=${BENCH_DIR:-/tmp/ravelith-tnsv-bench}
[ -x "$driver" ] || { echo "driver not found: $driver" >&2; exit 1; }
driver=$(cd "$(dirname "$driver")" && pwd)/$(basename "$driver")
for tool in delly bcftools python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/setup.sh installs it)" >&2; exit 1; }
done
mkdir -p "$dir"
data=$dir/pair
if [ ! -f "$data/.made" ]; then
  rm -rf "$data"
  "$top/bench/simulate_sv_pair.sh" "$data" 40 30 "$threads" >"$dir/simulate.log" 2>&1 ||
    { tail -20 "$dir/simulate.log" >&2; exit 1; }
  touch "$data/.made"
fi
cd "$data"
rm -rf ours delly
mkdir -p ours delly

run_timed() {
  # Runs the command with its output in $1.log and "wall maxrss_kb" in $1.time.
  local stem=$1
  shift
  /usr/bin/time -f "%e %M" -o "$stem.time" "$@" >"$stem.log" 2>&1 || { tail -20 "$stem.log" >&2; exit 1; }
}

run_timed ours/run "$driver" -t "$threads" -r ref.fa -i tumor.bam -i normal.bam --algo TNsv \
  --tumor_sample TUMOR --normal_sample NORMAL --data_tmp_output ours/data.vcf.gz \
  --mate_tmp_output ours/mate.vcf.gz --call_output ours/calls.vcf ours/out

printf 'TUMOR\ttumor\nNORMAL\tcontrol\n' >delly/samples.tsv
run_timed delly/run sh -c "OMP_NUM_THREADS=$threads delly call -g ref.fa -o delly/calls.bcf tumor.bam normal.bam &&
  delly filter -f somatic -s delly/samples.tsv -o delly/somatic.bcf delly/calls.bcf"

echo "TNsv vs delly on $data, $threads threads"
for tool in ours delly; do
  calls=$tool/calls.vcf
  [ "$tool" = delly ] && calls=delly/somatic.bcf
  read -r wall rss <"$tool/run.time"
  printf '%-6s wall %6.2f s  peak memory %6.1f MB\n' "$tool" "$wall" "$(echo "$rss / 1024" | bc -l)"
  python3 "$top/bench/sv_accuracy.py" truth.vcf.gz "$calls" |
    awk -v t="$tool" '{printf "%-6s %-3s truth %2d calls %2d precision %.3f recall %.3f F1 %.3f\n", t, $1, $2, $3, $6, $7, $8}'
done
read -r ours_wall _ <ours/run.time
read -r delly_wall _ <delly/run.time
echo "wall-time ratio TNsv/delly: $(echo "$ours_wall / $delly_wall" | bc -l | cut -c1-5)"
