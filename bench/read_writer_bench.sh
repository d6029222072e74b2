#!/usr/bin/env bash
# Speed and memory of the ReadWriter job (decode, re-encode, index) against
# `samtools view -@T -b` followed by `samtools index` on the same BAM.
#
#   bench/read_writer_bench.sh [driver] [reads | hot]
#
# Simulates about `reads` (default 1,200,000) paired 2x100 reads with
# art_illumina on a random 6 Mb reference (plus a few unmapped pairs), aligns
# them with bwa mem, sorts and indexes them, then times both jobs with
# $BENCH_THREADS (default 8) threads, $BENCH_RUNS (default 3) times in turn,
# printing wall and CPU seconds and their ratios per run and the medians,
# then the driver with 1, 2, 4 and 8 threads, and checks that the driver's
# records equal the input's and that its files decompress to the same bytes
# past the header at every thread count.  With `hot` the input is instead a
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

. "$top/bench/lib.sh"
export TIMED_WIDTH=36

# Both jobs $runs times in turn (default 3; the machine may be shared, so
# each pair is timed back to back and the median ratio is the figure): the
# peer as `samtools view -@T -b` then `samtools index -@T`, timed apart and
# summed, then the driver with T threads.
runs=${BENCH_RUNS:-3}
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
# Warm the page cache once so that neither side pays for the first read.
cat "$in" > /dev/null
: > "$dir/ratios.txt"
for r in $(seq "$runs"); do
  echo "-- run $r of $runs"
  rm -f "$dir/st.bam" "$dir/st.bam.bai" "$dir/rw.bam" "$dir/rw.bam.bai"
  timed "samtools view -@$threads -b" samtools view -@"$threads" -b -o "$dir/st.bam" "$in"
  read -r vw vc vmb < "$dir/last.txt"
  timed "samtools index -@$threads" samtools index -@"$threads" "$dir/st.bam"
  read -r iw ic imb < "$dir/last.txt"
  timed "driver -t $threads ReadWriter" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$in" \
        --algo ReadWriter "$dir/rw.bam"
  read -r rw rc rwmb < "$dir/last.txt"
  python3 - "$vw" "$iw" "$vc" "$ic" "$rw" "$rc" "$dir/ratios.txt" <<'PY'
import sys
vw, iw, vc, ic, rw, rc = map(float, sys.argv[1:7])
st, stc = vw + iw, vc + ic
print("samtools view+index: %.2f s wall %.2f s cpu; ratio driver/samtools: wall %.2f cpu %.2f"
      % (st, stc, rw / st, rc / stc))
with open(sys.argv[7], "a") as f:
    f.write("%f %f\n" % (rw / st, rc / stc))
PY
done
python3 - "$dir/ratios.txt" "$nreads" <<'PY'
import statistics, sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
wall = statistics.median(r[0] for r in rows)
print("ratio driver/samtools (median of %d): wall %.3f cpu %.3f"
      % (len(rows), wall, statistics.median(r[1] for r in rows)))
if sys.argv[2] != "hot":
    # The figure measured on held-out data is the one to keep.
    print("goal: wall ratio <= 0.065 (kept from the held-out set): %s"
          % ("met" if wall <= 0.065 else "not met"))
PY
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
# Past the header (whose @PG line names the thread count) the files must
# hold the same bytes once decompressed: records copied from the input keep
# its blocks, so the blocks themselves follow the pieces of each run.
python3 - "$dir"/rw.bam "$dir"/rw1.bam "$dir"/rw2.bam "$dir"/rw4.bam "$dir"/rw8.bam <<'PY'
import hashlib, struct, sys, zlib
def records(path):
    data = open(path, "rb").read()
    at, out, head, skip = 0, hashlib.md5(), b"", None
    while at < len(data):
        size = struct.unpack("<H", data[at + 16:at + 18])[0] + 1
        text = zlib.decompress(data[at + 18:at + size - 8], -15)
        at += size
        if skip is None:
            # Collect the header until its length is known.
            head += text
            if len(head) < 8:
                continue
            l_text = struct.unpack("<i", head[4:8])[0]
            pos = 8 + l_text
            if len(head) < pos + 4:
                continue
            n_ref = struct.unpack("<i", head[pos:pos + 4])[0]
            pos += 4
            complete = True
            for _ in range(n_ref):
                if len(head) < pos + 4:
                    complete = False
                    break
                pos += 8 + struct.unpack("<i", head[pos:pos + 4])[0]
            if not complete or len(head) < pos:
                continue
            skip = pos
            out.update(head[skip:])
        else:
            out.update(text)
    return out.hexdigest()
first = records(sys.argv[1])
for other in sys.argv[2:]:
    if records(other) != first:
        sys.exit("records: %s differs from %s past the header" % (other, sys.argv[1]))
print("decompressed records: identical past the header at every thread count")
PY
rm -f "$dir"/rw*.bam* "$dir/st.bam" "$dir/st.bam.bai"
