#!/usr/bin/env bash
# Speed and memory of the ReadWriter job (decode, re-encode, index) against
# `samtools view -@T -b` followed by `samtools index` on the same BAM.
#
#   bench/read_writer_bench.sh [driver] [reads]
#
# Simulates about `reads` (default 1,200,000) paired 2x100 reads with
# art_illumina on a random 6 Mb reference (plus a few unmapped pairs), aligns
# them with bwa mem, sorts and indexes them, then times both jobs with 8
# threads and the driver with 1, 2, 4 and 8 threads, and checks that the
# driver's records equal the input's.  Data is cached in $BENCH_DIR
# (default /tmp/ravelith-readwriter-bench) so that reruns skip the simulation.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-${DRIVER:-$top/build-release/variant/driver}}
nreads=${2:-1200000}
dir=${BENCH_DIR:-/tmp/ravelith-readwriter-bench}
threads=${BENCH_THREADS:-8}
mkdir -p "$dir"
[ -x "$driver" ] || { echo "driver not found: $driver" >&2; exit 1; }

. "$top/bench/simulate_bench_bam.sh"
simulate_bench_bam "$dir" "$nreads" "$threads"
echo "input: $(samtools view -c "$dir/in.bam") records, $(stat -c %s "$dir/in.bam") bytes"

# Runs a command, prints "<label>: <seconds> s, <peak MB> MB".
timed() {
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$dir/time.txt" "$@" >/dev/null 2>"$dir/err.txt" || {
    cat "$dir/err.txt" >&2; echo "$label failed" >&2; exit 1; }
  read -r secs kb < "$dir/time.txt"
  printf '%-28s %8.2f s %8d MB\n' "$label:" "$secs" $(( kb / 1024 ))
  echo "$secs" > "$dir/last.txt"
}

samtools_job() {
  samtools view -@"$threads" -b -o "$dir/st.bam" "$dir/in.bam" && samtools index -@"$threads" "$dir/st.bam"
}
export -f samtools_job
export dir threads

# Warm the page cache once so that neither side pays for the first read.
cat "$dir/in.bam" > /dev/null
timed "samtools view+index -@$threads" bash -c samtools_job
st=$(cat "$dir/last.txt")
timed "driver -t $threads ReadWriter" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dir/in.bam" \
      --algo ReadWriter "$dir/rw.bam"
rw=$(cat "$dir/last.txt")
python3 -c "import sys; print('ratio driver/samtools: %.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$rw" "$st"
echo "output sizes: samtools $(stat -c %s "$dir/st.bam") bytes, driver $(stat -c %s "$dir/rw.bam") bytes"

for t in 1 2 4 8; do
  timed "driver -t $t ReadWriter" "$driver" -t "$t" -r "$dir/ref.fa" -i "$dir/in.bam" \
        --algo ReadWriter "$dir/rw$t.bam"
done

# The output must hold the input's records (our @PG line is not in records).
samtools quickcheck "$dir/rw.bam"
a=$(samtools view "$dir/in.bam" | md5sum)
b=$(samtools view "$dir/rw.bam" | md5sum)
c=$(samtools view "$dir/rw1.bam" | md5sum)
if [ "$a" = "$b" ] && [ "$a" = "$c" ]; then echo "records: identical to the input"; else echo "records: DIFFER" >&2; exit 1; fi
rm -f "$dir"/rw*.bam* "$dir/st.bam" "$dir/st.bam.bai"
