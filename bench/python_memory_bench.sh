#!/usr/bin/env bash
# Peak memory (and time) of Python algo scripts with and without reads.
#
#   bench/python_memory_bench.sh [driver] [other driver]
#
# Simulates paired 2x100 reads at about 23x (1.2 M reads) with art_illumina
# on a random 5.3 Mb contig, aligns them with bwa mem, sorts and indexes
# them, then runs with $BENCH_THREADS threads (default 8):
#   - example/gc_content.py (reference only, never fetches a read) without
#     and with -i: the reads no script fetches must not stay in memory, so
#     both peaks should be within a few tens of MB;
#   - bedtools nuc on the same contig, the peer for the GC figures;
#   - a script summing coverage over every piece, which fetches every read,
#     against samtools depth -a on the same BAM.
# With a second driver (an older build, say) its reference-only run with -i
# is measured too.  Data is cached in $BENCH_DIR (default
# /tmp/ravelith-python-bench) so that reruns skip the simulation.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-${DRIVER:-}}
if [ -z "$driver" ]; then
  for candidate in "$top/build-release/variant/driver" "$top/build/variant/driver"; do
    if [ -x "$candidate" ]; then driver=$candidate; break; fi
  done
fi
other=${2:-}
dir=${BENCH_DIR:-/tmp/ravelith-python-bench}
threads=${BENCH_THREADS:-8}
mkdir -p "$dir"
[ -n "$driver" ] && [ -x "$driver" ] || { echo "driver not found: ${driver:-build it with scripts/build.sh}" >&2; exit 1; }

if [ ! -s "$dir/in.bam.bai" ]; then
  echo "simulating about 1.2 M reads in $dir" >&2
  python3 - "$dir" <<'EOF'
import random, sys
rng = random.Random(20201018)
n = 5300000
seq = "".join(rng.choice("ACGT") for _ in range(n))
with open(sys.argv[1] + "/ref.fa", "w") as f:
    f.write(">chrP\n")
    for i in range(0, n, 60):
        f.write(seq[i:i + 60] + "\n")
EOF
  samtools faidx "$dir/ref.fa"
  bwa index "$dir/ref.fa" 2>/dev/null
  art_illumina -q -ss HS25 -i "$dir/ref.fa" -p -l 100 -f 23 -m 350 -s 40 -rs 18 -na -o "$dir/s_" >/dev/null 2>&1
  bwa mem -v 1 -t "$threads" -R '@RG\tID:bench\tSM:BENCH\tPL:ILLUMINA\tLB:benchlib' "$dir/ref.fa" \
      "$dir/s_1.fq" "$dir/s_2.fq" 2>/dev/null | samtools sort -@4 -m 1G -o "$dir/in.bam" - 2>/dev/null
  samtools index "$dir/in.bam"
  rm -f "$dir"/s_*.fq
fi
echo "input: $(samtools view -c "$dir/in.bam") records over $(cut -f2 "$dir/ref.fa.fai") bases, $threads threads"

# Runs a command, prints "<label>: <seconds> s, <peak MB> MB" and keeps both.
timed() {
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$dir/time.txt" "$@" >"$dir/out.txt" 2>"$dir/err.txt" || {
    cat "$dir/err.txt" >&2; echo "$label failed" >&2; exit 1; }
  read -r secs kb < "$dir/time.txt"
  printf '%-44s %8.2f s %8d MB\n' "$label:" "$secs" $(( kb / 1024 ))
  echo "$secs $kb" > "$dir/last.txt"
}
ratio() { # label a b
  python3 -c "import sys; print('%s: %.2f' % (sys.argv[1], float(sys.argv[2]) / float(sys.argv[3])))" "$@"
}

cat "$dir/in.bam" > /dev/null
gc=$top/example/gc_content.py

timed "GC script, no reads" "$driver" -t "$threads" -r "$dir/ref.fa" --algo Python "$gc" Algo "$dir/gc0.txt"
read -r _ without < "$dir/last.txt"
timed "GC script, -i (reads never fetched)" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dir/in.bam" \
      --algo Python "$gc" Algo "$dir/gc1.txt"
read -r _ with < "$dir/last.txt"
echo "peak with -i minus without: $(( (with - without) / 1024 )) MB"
ratio "peak ratio with/without -i" "$with" "$without"
cmp -s "$dir/gc0.txt" "$dir/gc1.txt" || { echo "GC figures differ with and without reads" >&2; exit 1; }
if [ -n "$other" ]; then
  timed "other driver: GC script, -i" "$other" -t "$threads" -r "$dir/ref.fa" -i "$dir/in.bam" \
        --algo Python "$gc" Algo "$dir/gc2.txt"
fi
if command -v bedtools >/dev/null; then
  awk '{print $1 "\t0\t" $2}' "$dir/ref.fa.fai" > "$dir/contig.bed"
  timed "bedtools nuc (peer of the GC script)" bedtools nuc -fi "$dir/ref.fa" -bed "$dir/contig.bed"
  read -r _ peer < "$dir/last.txt"
  ratio "peak ratio GC script with -i / bedtools nuc" "$with" "$peer"
  echo "GC: script $(cut -f3,5 "$dir/gc1.txt" | tr '\t' ' '), bedtools $(awk 'NR == 2 {print $5}' "$dir/out.txt")"
fi

cat > "$dir/depth.py" <<'EOF'
class Engine:
    def __init__(self, ctx): self.ctx = ctx
    def start(self): self.sum = 0
    def step(self, begin, end):
        self.sum += sum(self.ctx.coverage(begin, end, self.ctx.fetch_reads(begin, end)))
    def stop(self): return self.sum

class Algo:
    def __init__(self, ctx, out): self.out, self.sum = out, 0
    def open(self): pass
    def engine(self, ctx): return Engine(ctx)
    def accumulate(self, value): self.sum += value
    def close(self):
        with open(self.out, "w") as f: f.write("%d\n" % self.sum)
EOF
timed "depth script, -i (every read fetched)" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dir/in.bam" \
      --algo Python "$dir/depth.py" Algo "$dir/depth.txt"
read -r s1 m1 < "$dir/last.txt"
timed "samtools depth -a -@$((threads - 1))" samtools depth -@"$((threads - 1))" -a "$dir/in.bam"
read -r s2 m2 < "$dir/last.txt"
ratio "time ratio depth script/samtools depth" "$s1" "$s2"
ratio "peak ratio depth script/samtools depth" "$m1" "$m2"
want=$(awk '{s += $3} END {print s}' "$dir/out.txt")
got=$(cat "$dir/depth.txt")
[ "$want" = "$got" ] && echo "depth sum: $got (equal)" || { echo "depth sum differs: script $got, samtools $want" >&2; exit 1; }
