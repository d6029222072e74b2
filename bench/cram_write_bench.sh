#!/usr/bin/env bash
# CRAM output against samtools: `driver --algo ReadWriter` writing CRAM (with
# its .crai and .bai) beside `samtools view -C` (and `samtools index`) on the
# same BAM, at 1 thread and at $BENCH_THREADS (default 8), $BENCH_RUNS
# (default 3) times each.
#
#   bench/cram_write_bench.sh [driver] [reads]
#
# Simulates about `reads` (default 3,000,000) 2x100 paired reads with
# bench/simulate_bench_bam.sh in $BENCH_DIR (default
# /tmp/ravelith-cram-write-bench; kept for reruns).  $CRAM_VERSION (3.0 or
# 2.1, default 3.0) is the version both write.  Prints, per thread count,
# wall time and peak memory of each run, the output sizes and the ratios
# ours / samtools (goals: size at most 1.05, time at most 1.00 at 8
# threads, CPU at most 1.00 at 1 thread, peak memory at most 1.50 at 8
# threads) per run and the medians of the runs' ratios, then checks that
#   - samtools quickcheck accepts our files,
#   - samtools reads back the input's records from them (fields 1-11 and
#     the tags, MD and NM aside, which samtools regenerates),
#   - the 1-thread and N-thread files hold the same records,
#   - random regions through our .crai (samtools view -X) give the reads
#     samtools gives through the index it builds itself.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-${DRIVER:-$top/build-release/variant/driver}}
nreads=${2:-3000000}
dir=${BENCH_DIR:-/tmp/ravelith-cram-write-bench}
threads=${BENCH_THREADS:-8}
version=${CRAM_VERSION:-3.0}
nregions=${BENCH_REGIONS:-200}
mkdir -p "$dir"
[ -x "$driver" ] || { echo "driver not found: $driver" >&2; exit 1; }
for t in samtools bwa art_illumina python3; do
  command -v "$t" >/dev/null || { echo "$t not installed" >&2; exit 1; }
done

. "$top/bench/simulate_bench_bam.sh"
simulate_bench_bam "$dir" "$nreads" "$threads"
export REF_PATH=/nonexistent REF_CACHE=/nonexistent
echo "input: $(samtools view -c "$dir/in.bam") records, BAM $(stat -c %s "$dir/in.bam") bytes; CRAM $version;" \
     "$(samtools --version | head -1)"

# Runs a command, prints "<label>: <seconds> s <peak MB> MB <CPU seconds>
# s CPU" and keeps the wall seconds in $dir/last.txt, the peak kB in
# $dir/last_kb.txt and the CPU (user + system) seconds in $dir/last_cpu.txt.
timed() {
  local label=$1; shift
  /usr/bin/time -f "%e %M %U %S" -o "$dir/time.txt" "$@" >/dev/null 2>"$dir/err.txt" || {
    cat "$dir/err.txt" >&2; echo "$label failed" >&2; exit 1; }
  read -r secs kb usr sys < "$dir/time.txt"
  cpu=$(python3 -c "print($usr + $sys)")
  printf '%-44s %8.2f s %8d MB %8.2f s CPU\n' "$label:" "$secs" $(( kb / 1024 )) "$cpu"
  echo "$secs" > "$dir/last.txt"
  echo "$kb" > "$dir/last_kb.txt"
  echo "$cpu" > "$dir/last_cpu.txt"
}
ratio() { python3 -c "import sys; print('  ratio %s: %.3f' % (sys.argv[1], float(sys.argv[2]) / float(sys.argv[3])))" "$@"; }

cat "$dir/in.bam" "$dir/ref.fa" > /dev/null
# Each thread count $runs times (BENCH_RUNS, default 3), samtools and ours
# back to back: the machine may be shared, so the median of the runs'
# ratios is the figure.
runs=${BENCH_RUNS:-3}
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for t in 1 "$threads"; do
  at=(); [ "$t" -gt 1 ] && at=(-@"$t")
  : > "$dir/ratios$t.txt"
  for r in $(seq "$runs"); do
    echo "-- $t thread(s), run $r of $runs"
    rm -f "$dir/st$t.cram"* "$dir/ours$t.cram"*
    timed "samtools view -C ${at[*]:-(1 thread)}" samtools view "${at[@]}" -C --no-PG -T "$dir/ref.fa" \
          --output-fmt-option version="$version" -o "$dir/st$t.cram" "$dir/in.bam"
    sv=$(cat "$dir/last.txt"); svkb=$(cat "$dir/last_kb.txt"); svcpu=$(cat "$dir/last_cpu.txt")
    timed "samtools index ${at[*]:-(1 thread)}" samtools index "${at[@]}" "$dir/st$t.cram"
    si=$(cat "$dir/last.txt")
    timed "driver -t $t ReadWriter (CRAM, .crai, .bai)" "$driver" -t "$t" -r "$dir/ref.fa" -i "$dir/in.bam" \
          --algo ReadWriter --cram_write_options version="$version" "$dir/ours$t.cram"
    ours=$(cat "$dir/last.txt"); ourskb=$(cat "$dir/last_kb.txt"); ourscpu=$(cat "$dir/last_cpu.txt")
    a=$(stat -c %s "$dir/ours$t.cram"); b=$(stat -c %s "$dir/st$t.cram")
    echo "  sizes: ours $a bytes, samtools $b bytes"
    ratio "size ours / samtools" "$a" "$b"
    ratio "time ours / samtools view -C" "$ours" "$sv"
    ratio "time ours / samtools view -C + index" "$ours" "$(python3 -c "print($sv + $si)")"
    ratio "CPU ours / samtools view -C" "$ourscpu" "$svcpu"
    ratio "peak memory ours / samtools view -C" "$ourskb" "$svkb"
    python3 -c "print($ours / $sv, $ourscpu / $svcpu, $ourskb / $svkb)" >> "$dir/ratios$t.txt"
  done
  python3 - "$dir/ratios$t.txt" "$t" <<'PY'
import statistics, sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
med = [statistics.median(r[i] for r in rows) for i in range(3)]
print("%s thread(s), median of %d runs: time %.3f, CPU %.3f, peak memory %.3f (ours / samtools view -C)"
      % (sys.argv[2], len(rows), med[0], med[1], med[2]))
PY
done

# Records: fields 1-11 and the tags in order of name, MD and NM left out.
records() {
  samtools view -T "$dir/ref.fa" "$1" | python3 -c '
import sys
for l in sys.stdin:
    f = l.rstrip("\n").split("\t")
    print("\t".join(f[:11] + sorted(t for t in f[11:] if t[:3] not in ("MD:", "NM:"))))'
}
for t in 1 "$threads"; do
  samtools quickcheck "$dir/ours$t.cram" || { echo "quickcheck fails on ours$t.cram" >&2; exit 1; }
done
want=$(records "$dir/in.bam" | md5sum)
for t in 1 "$threads"; do
  [ "$(records "$dir/ours$t.cram" | md5sum)" = "$want" ] || { echo "records: -t $t DIFFER from the input" >&2; exit 1; }
done
echo "records: samtools reads the input's records back from ours at 1 and $threads threads; quickcheck passes"
[ "$(samtools view -T "$dir/ref.fa" "$dir/ours1.cram" | md5sum)" = \
  "$(samtools view -T "$dir/ref.fa" "$dir/ours$threads.cram" | md5sum)" ] || { echo "-t 1 and -t $threads DIFFER" >&2; exit 1; }
echo "records: -t 1 and -t $threads files decode to identical records (MD and NM included)"

# Random regions through our .crai and through samtools' index of a copy.
mkdir -p "$dir/copy"
cp "$dir/ours$threads.cram" "$dir/copy/ours.cram"
samtools index "$dir/copy/ours.cram"
python3 - "$dir/ref.fa.fai" "$nregions" > "$dir/regions.txt" <<'PY'
import random, sys
rng = random.Random(48)
contigs = [(l.split()[0], int(l.split()[1])) for l in open(sys.argv[1])]
for _ in range(int(sys.argv[2])):
    name, n = rng.choice(contigs)
    b = rng.randrange(n); e = min(n, b + 1 + rng.randrange(20000))
    print("%s:%d-%d" % (name, b + 1, e))
print("*")
PY
bad=0
while read -r region; do
  x=$(samtools view -T "$dir/ref.fa" "$dir/ours$threads.cram" -X "$dir/ours$threads.cram.crai" "$region" | cut -f1-4 | md5sum)
  y=$(samtools view -T "$dir/ref.fa" "$dir/copy/ours.cram" "$region" | cut -f1-4 | md5sum)
  [ "$x" = "$y" ] || { echo "region $region: our .crai and samtools' index DIFFER" >&2; bad=1; }
done < "$dir/regions.txt"
[ "$bad" = 0 ] || exit 1
echo "regions: $nregions random regions and the unplaced reads equal through our .crai and samtools' index"
rm -rf "$dir/copy" "$dir"/st*.cram* "$dir"/ours*.cram*
