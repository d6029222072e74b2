#!/usr/bin/env bash
# Speed of CRAM input: `driver --algo ReadWriter` from a samtools-made CRAM
# (3.0) against `samtools view -@T -b` + `samtools index` of the same CRAM,
# and against the driver's own run from the BAM the CRAM was made from; then
# region reads: N random regions through the driver's reader (one region per
# --interval run would measure start-up, so one run with all regions as an
# interval list) against `samtools view -L` with the same regions.
#
#   bench/cram_input_bench.sh [driver] [reads] [regions]
#
# Simulated data (bench/simulate_bench_bam.sh) is cached in $BENCH_DIR
# (default /tmp/ravelith-cram-input-bench); threads $BENCH_THREADS (8).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-${DRIVER:-$top/build-release/variant/driver}}
nreads=${2:-1200000}
nregions=${3:-2000}
dir=${BENCH_DIR:-/tmp/ravelith-cram-input-bench}
threads=${BENCH_THREADS:-8}
mkdir -p "$dir"
[ -x "$driver" ] || { echo "driver not found: $driver" >&2; exit 1; }

. "$top/bench/simulate_bench_bam.sh"
simulate_bench_bam "$dir" "$nreads" "$threads"
export REF_PATH=/nonexistent REF_CACHE=/nonexistent
if [ ! -s "$dir/in.cram.crai" ] || [ "$dir/in.cram" -ot "$dir/in.bam" ]; then
  samtools view -@"$threads" -C -T "$dir/ref.fa" -o "$dir/in.cram" "$dir/in.bam"
  samtools index "$dir/in.cram"
fi
echo "input: $(samtools view -c "$dir/in.bam") records; BAM $(stat -c %s "$dir/in.bam") bytes, CRAM $(stat -c %s "$dir/in.cram") bytes"

timed() {
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$dir/time.txt" "$@" >/dev/null 2>"$dir/err.txt" || {
    cat "$dir/err.txt" >&2; echo "$label failed" >&2; exit 1; }
  read -r secs kb < "$dir/time.txt"
  printf '%-40s %8.2f s %8d MB\n' "$label:" "$secs" $(( kb / 1024 ))
  echo "$secs" > "$dir/last.txt"
}
ratio() { python3 -c "import sys; print('ratio %s: %.2f' % (sys.argv[1], float(sys.argv[2]) / float(sys.argv[3])))" "$@"; }

samtools_job() {
  samtools view -@"$threads" -T "$dir/ref.fa" -b -o "$dir/st.bam" "$dir/in.cram" && samtools index -@"$threads" "$dir/st.bam"
}
export -f samtools_job
export dir threads

cat "$dir/in.cram" "$dir/in.bam" > /dev/null
timed "samtools view+index -@$threads (CRAM)" bash -c samtools_job
st=$(cat "$dir/last.txt")
timed "driver -t $threads ReadWriter (CRAM)" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dir/in.cram" \
      --algo ReadWriter "$dir/rw.bam"
rw=$(cat "$dir/last.txt")
timed "driver -t $threads ReadWriter (BAM)" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dir/in.bam" \
      --algo ReadWriter "$dir/rwb.bam"
rwb=$(cat "$dir/last.txt")
ratio "driver CRAM / samtools CRAM" "$rw" "$st"
ratio "driver CRAM / driver BAM" "$rw" "$rwb"

# Random regions of 1 to 2000 bases, sorted and merged as an interval list.
python3 - "$dir/ref.fa.fai" "$nregions" > "$dir/regions.bed" <<'PY'
import random, sys
rng = random.Random(47)
contigs = [(l.split()[0], int(l.split()[1])) for l in open(sys.argv[1])]
regs = []
for _ in range(int(sys.argv[2])):
    name, n = rng.choice(contigs)
    b = rng.randrange(n); e = min(n, b + 1 + rng.randrange(2000))
    regs.append((name, b, e))
for name, b, e in sorted(regs):
    print("%s\t%d\t%d" % (name, b, e))
PY
timed "samtools view -L ($nregions regions)" samtools view -@"$threads" -T "$dir/ref.fa" -b -L "$dir/regions.bed" \
      -o "$dir/stl.bam" "$dir/in.cram"
sl=$(cat "$dir/last.txt")
timed "driver -t $threads --interval ($nregions regions)" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dir/in.cram" \
      --interval "$dir/regions.bed" --algo ReadWriter "$dir/rwl.bam"
dl=$(cat "$dir/last.txt")
ratio "driver regions / samtools regions" "$dl" "$sl"

a=$(samtools view "$dir/rwb.bam" | cut -f1-11 | md5sum)
b=$(samtools view "$dir/rw.bam" | cut -f1-11 | md5sum)
[ "$a" = "$b" ] && echo "records: CRAM run equals BAM run (fields 1-11)" || { echo "records: DIFFER" >&2; exit 1; }
x=$(samtools view "$dir/stl.bam" | cut -f1-4 | sort | md5sum)
y=$(samtools view "$dir/rwl.bam" | cut -f1-4 | sort | md5sum)
[ "$x" = "$y" ] && echo "regions: same reads as samtools -L" || { echo "regions: DIFFER" >&2; exit 1; }
rm -f "$dir"/rw*.bam* "$dir"/st*.bam*
