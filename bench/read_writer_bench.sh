#!/usr/bin/env bash
# Speed and memory of the ReadWriter job (decode, re-encode, index) against
# `samtools view -@T -b` followed by `samtools index` on the same BAM.
#
#   bench/read_writer_bench.sh [driver] [reads | hot]
#
# Simulates about `reads` (default 1,200,000) paired 2x100 reads with
# art_illumina on a random 6 Mb reference (plus a few unmapped pairs), aligns
# them with bwa mem, sorts and indexes them, then times both jobs with 8
# threads and the driver with 1, 2, 4 and 8 threads, and checks that the
# driver's records equal the input's.  With `hot` the input is instead a
# 2 Mb genome at 10x with $HOT_READS (default 900,000) reads stacked on one
# 400-base locus (bench/simulate_hot_locus.sh), and the goals are printed:
# the driver under 100 MB and at most half of samtools' time.  Data is
# cached in $BENCH_DIR (default /tmp/ravelith-readwriter-bench) so that
# reruns skip the simulation.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-${DRIVER:-$top/build-release/variant/driver}}
nreads=${2:-1200000}
dir=${BENCH_DIR:-/tmp/ravelith-readwriter-bench}
threads=${BENCH_THREADS:-8}
mkdir -p "$dir"
[ -x "$driver" ] || { echo "driver not found: $driver" >&2; exit 1; }

if [ "$nreads" = hot ]; then
  . "$top/bench/simulate_hot_locus.sh"
  simulate_hot_locus "$dir" "${HOT_READS:-900000}" "$threads"
  in=$dir/hot.bam
else
  . "$top/bench/simulate_bench_bam.sh"
  simulate_bench_bam "$dir" "$nreads" "$threads"
  in=$dir/in.bam
fi
echo "input: $(samtools view -c "$in") records, $(stat -c %s "$in") bytes"

# Runs a command, prints "<label>: <seconds> s, <peak MB> MB".
timed() {
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$dir/time.txt" "$@" >/dev/null 2>"$dir/err.txt" || {
    cat "$dir/err.txt" >&2; echo "$label failed" >&2; exit 1; }
  read -r secs kb < "$dir/time.txt"
  printf '%-28s %8.2f s %8d MB\n' "$label:" "$secs" $(( kb / 1024 ))
  echo "$secs" > "$dir/last.txt"
  echo $(( kb / 1024 )) > "$dir/last_mb.txt"
}

samtools_job() {
  samtools view -@"$threads" -b -o "$dir/st.bam" "$in" && samtools index -@"$threads" "$dir/st.bam"
}
export -f samtools_job
export dir threads in

# Warm the page cache once so that neither side pays for the first read.
cat "$in" > /dev/null
timed "samtools view+index -@$threads" bash -c samtools_job
st=$(cat "$dir/last.txt")
timed "driver -t $threads ReadWriter" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$in" \
      --algo ReadWriter "$dir/rw.bam"
rw=$(cat "$dir/last.txt")
rwmb=$(cat "$dir/last_mb.txt")
python3 -c "import sys; print('ratio driver/samtools: %.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$rw" "$st"
if [ "$nreads" = hot ]; then
  echo "goals: ratio <= 0.50, driver peak $rwmb MB < 100 MB"
fi
echo "output sizes: samtools $(stat -c %s "$dir/st.bam") bytes, driver $(stat -c %s "$dir/rw.bam") bytes"

for t in 1 2 4 8; do
  timed "driver -t $t ReadWriter" "$driver" -t "$t" -r "$dir/ref.fa" -i "$in" \
        --algo ReadWriter "$dir/rw$t.bam"
done

# The output must hold the input's records (our @PG line is not in records).
samtools quickcheck "$dir/rw.bam"
a=$(samtools view "$in" | md5sum)
b=$(samtools view "$dir/rw.bam" | md5sum)
[ "$a" = "$b" ] || { echo "records: DIFFER" >&2; exit 1; }
for t in 1 2 4 8; do
  [ "$(samtools view "$dir/rw$t.bam" | md5sum)" = "$b" ] ||
    { echo "records: -t $t DIFFERS from -t $threads" >&2; exit 1; }
done
echo "records: identical to the input at every thread count"
rm -f "$dir"/rw*.bam* "$dir/st.bam" "$dir/st.bam.bai"
