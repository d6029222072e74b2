#!/usr/bin/env bash
# Speed and memory of primer trimming: a ReadWriter run with
# --read_filter TrimPrimerReadTransform (soft clipping, statistics on) against
# samtools ampliconclip --both-ends on the primer BED of the same panel,
# followed by samtools sort and index (ampliconclip's output may leave
# coordinate order; ours is sorted and indexed as it is written).
#
#   bench/primer_trim_bench.sh [driver] [pairs_per_amplicon]
#
# The panel tiles a random 5 Mb genome with amplicons of 260 to 300 bases
# overlapping by 40 to 70 (about 21000 amplicons); art_illumina -amp reads
# 2x150 from both ends of each (default 30 pairs per amplicon, about 1.3
# million reads), aligned with bwa mem.  Cached in $BENCH_DIR (default
# /tmp/ravelith-primer-bench).  Also prints how many primary records have the
# same position and cigar in both outputs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-${DRIVER:-$top/build-release/variant/driver}}
pairs=${2:-30}
dir=${BENCH_DIR:-/tmp/ravelith-primer-bench}
threads=${BENCH_THREADS:-8}
mkdir -p "$dir"
[ -x "$driver" ] || { echo "driver not found: $driver" >&2; exit 1; }

if [ ! -s "$dir/in.bam.bai" ] || [ "$(cat "$dir/pairs" 2>/dev/null)" != "$pairs" ]; then
  echo "simulating $pairs pairs per amplicon in $dir" >&2
  ( cd "$dir" && python3 - <<'PY'
import random
rng = random.Random(43)
L = 5000000
ref = ''.join(rng.choice('ACGT') for _ in range(L))
with open('ref.fa', 'w') as f:
    f.write('>chrA\n')
    for i in range(0, L, 60):
        f.write(ref[i:i + 60] + '\n')
amp = open('amplicons.fa', 'w'); tab = open('panel.txt', 'w'); prim = open('primers.bed', 'w')
start = 500; i = 0
while start + 300 < L - 500:
    p1 = rng.randint(18, 26); p2 = rng.randint(18, 26); size = rng.randint(260, 300)
    s, e = start, start + size
    amp.write('>amp%d\n%s\n' % (i, ref[s:e]))
    tab.write('chrA\t%d\t%d\tamp%d\t0\t+\t%d\t%d\n' % (s, e, i, s + p1, e - p2))
    prim.write('chrA\t%d\t%d\tamp%d_L\t0\t+\n' % (s, s + p1, i))
    prim.write('chrA\t%d\t%d\tamp%d_R\t0\t-\n' % (e - p2, e, i))
    start += size - rng.randint(40, 70); i += 1
PY
  )
  samtools faidx "$dir/ref.fa"
  bwa index "$dir/ref.fa" 2>/dev/null
  art_illumina -q -ss HS25 -amp -p -na -i "$dir/amplicons.fa" -l 150 -f "$pairs" -rs 43 -o "$dir/s_" >/dev/null
  bwa mem -v 1 -t "$threads" -R '@RG\tID:amp\tSM:AMP' "$dir/ref.fa" "$dir/s_1.fq" "$dir/s_2.fq" 2>/dev/null |
      samtools sort -@4 -m 1G -o "$dir/in.bam" - 2>/dev/null
  samtools index "$dir/in.bam"
  rm -f "$dir"/s_*.fq "$dir/amplicons.fa"
  echo "$pairs" > "$dir/pairs"
fi
echo "input: $(samtools view -c "$dir/in.bam") records, $(wc -l < "$dir/panel.txt") amplicons"

timed() {
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$dir/time.txt" "$@" >/dev/null 2>"$dir/err.txt" || {
    cat "$dir/err.txt" >&2; echo "$label failed" >&2; exit 1; }
  read -r secs kb < "$dir/time.txt"
  printf '%-45s %8.2f s %8d MB\n' "$label:" "$secs" $(( kb / 1024 ))
  echo "$secs" > "$dir/last.txt"
}
ratio() { python3 -c "import sys; print('%s: %.2f' % (sys.argv[1], float(sys.argv[2]) / float(sys.argv[3])))" "$@"; }

st_job() {
  samtools ampliconclip -@"$threads" --both-ends --no-PG -b "$dir/primers.bed" -o "$dir/clip.bam" "$dir/in.bam" \
      -f "$dir/clip_stats.txt" &&
  samtools sort -@"$threads" -o "$dir/clip_sorted.bam" "$dir/clip.bam" && samtools index -@"$threads" "$dir/clip_sorted.bam"
}
export -f st_job
export dir threads

cat "$dir/in.bam" > /dev/null
timed "samtools ampliconclip + sort + index" bash -c st_job
st=$(cat "$dir/last.txt")
timed "driver -t $threads TrimPrimerReadTransform" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dir/in.bam" \
      --read_filter "TrimPrimerReadTransform,amplicon_table=$dir/panel.txt,clip=soft,metrics=$dir/stats.txt" \
      --algo ReadWriter "$dir/trimmed.bam"
rw=$(cat "$dir/last.txt")
ratio "ratio driver/samtools" "$rw" "$st"

key() { samtools view -F 0x900 "$1" | awk '{print $1, (int($2 / 64) % 2) ? 1 : 2, $4, $6}' | sort; }
total=$(samtools view -c -F 0x900 "$dir/clip_sorted.bam")
same=$(comm -12 <(key "$dir/clip_sorted.bam") <(key "$dir/trimmed.bam") | wc -l)
echo "same position and cigar as ampliconclip: $same of $total"
grep -E 'total_matched|unmatched' "$dir/stats.txt"
