# Shared by the benchmarks: a BAM with one hot locus.  A random 2 Mb genome
# (two contigs) carries background 2x100 pairs at about 10x, and HOT_READS
# (default 900,000) reads stacked on a 400-base locus of chr1 in pairs whose
# both mates lie inside it (so most of them are duplicates of one another),
# with flow-cell read names, a few mismatches and soft clips, some reads
# unmapped beside their mate.  Written straight as SAM (no aligner) and
# sorted: DIR/ref.fa, DIR/hot.bam(.bai).  Kept between runs of the same size.
# HOT_STARTS (default 0: any start in the locus) limits the pairs of the
# locus to that many distinct first-mate starts, which piles more reads on
# each start (as real amplicon or PCR-jackpot piles do).
#   simulate_hot_locus DIR HOT_READS THREADS [HOT_STARTS]
simulate_hot_locus() {
local dir=$1 nhot=$2 threads=$3 nstarts=${4:-0}
local key="$nhot"
[ "$nstarts" = 0 ] || key="$nhot $nstarts"
if [ ! -s "$dir/hot.bam.bai" ] || [ "$(cat "$dir/hot_nreads" 2>/dev/null)" != "$key" ]; then
  echo "simulating a hot locus of $nhot reads ($nstarts starts, 0: any) in $dir" >&2
  mkdir -p "$dir"
  rm -f "$dir/hot.bam.bai"
  python3 - "$dir" "$nhot" "$nstarts" <<'PY' | samtools sort -@"$threads" -m 1G -o "$dir/hot.bam" - 2>/dev/null
import random, sys
d, nhot, nstarts = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(930002)
contigs = [("chr1", 1200000), ("chr2", 800000)]
seqs = {}
with open(d + "/ref.fa", "w") as f:
    for name, n in contigs:
        s = "".join(rng.choice("ACGT") for _ in range(n))
        seqs[name] = s
        f.write(">%s\n" % name)
        for i in range(0, n, 60):
            f.write(s[i:i + 60] + "\n")
out = sys.stdout
out.write("@HD\tVN:1.6\tSO:unsorted\n")
for name, n in contigs:
    out.write("@SQ\tSN:%s\tLN:%d\n" % (name, n))
out.write("@RG\tID:hot\tSM:HOT\tPL:ILLUMINA\tLB:hotlib\n")
comp = str.maketrans("ACGT", "TGCA")
quals = [chr(33 + q) for q in range(2, 41)]
L = 100
def mutate(s):
    s = list(s)
    for _ in range(rng.randrange(3)):
        i = rng.randrange(len(s))
        s[i] = rng.choice("ACGT")
    return "".join(s)
def qual():
    return "".join(rng.choice(quals[20:]) if rng.random() < 0.9 else rng.choice(quals) for _ in range(L))
serial = [0]
def name():
    serial[0] += 1
    k = serial[0]
    return "HOT:1:FC%d:%d:%d:%d:%d" % (k % 2, 1 + k % 4, 1101 + k % 8, rng.randrange(30000), rng.randrange(30000))
def pair(ctg, p1, p2, tlen):
    # p1 <= p2, read 1 forward at p1, read 2 reverse at p2.
    ref = seqs[ctg]
    n = name()
    s1 = mutate(ref[p1:p1 + L]); s2 = mutate(ref[p2:p2 + L])
    c1 = c2 = "100M"
    if rng.random() < 0.05:
        k = rng.randrange(1, 20); c1 = "%dS%dM" % (k, L - k)
    if rng.random() < 0.05:
        k = rng.randrange(1, 20); c2 = "%dM%dS" % (L - k, k)
    mq1, mq2 = rng.choice((60, 60, 60, 29, 0)), rng.choice((60, 60, 60, 29, 0))
    if rng.random() < 0.003:
        # read 2 unmapped, placed at its mate
        out.write("%s\t%d\t%s\t%d\t%d\t%s\t=\t%d\t0\t%s\t%s\tRG:Z:hot\n" % (n, 0x1 | 0x8 | 0x20 | 0x40, ctg, p1 + 1, mq1, c1, p1 + 1, s1, qual()))
        out.write("%s\t%d\t%s\t%d\t0\t*\t=\t%d\t0\t%s\t%s\tRG:Z:hot\n" % (n, 0x1 | 0x4 | 0x10 | 0x80, ctg, p1 + 1, p1 + 1, s2.translate(comp)[::-1], qual()))
        return
    out.write("%s\t%d\t%s\t%d\t%d\t%s\t=\t%d\t%d\t%s\t%s\tRG:Z:hot\n" % (n, 0x1 | 0x2 | 0x20 | 0x40, ctg, p1 + 1, mq1, c1, p2 + 1, tlen, s1, qual()))
    out.write("%s\t%d\t%s\t%d\t%d\t%s\t=\t%d\t%d\t%s\t%s\tRG:Z:hot\n" % (n, 0x1 | 0x2 | 0x10 | 0x80, ctg, p2 + 1, mq2, c2, p1 + 1, -tlen, s2, qual()))
# Background: pairs of insert 250-450 at about 10x.
for ctg, n in contigs:
    for _ in range(n * 10 // (2 * L)):
        ins = rng.randrange(250, 450)
        p1 = rng.randrange(0, n - ins)
        pair(ctg, p1, p1 + ins - L, ins)
# The hot locus: chr1:600,001-600,400, both mates inside it.
h = 600000
if nstarts > 0:
    starts = sorted(rng.sample(range(0, 400 - (L + 20) + 1), min(nstarts, 400 - (L + 20) + 1)))
for _ in range(nhot // 2):
    if nstarts > 0:
        off = rng.choice(starts)
        ins = rng.randrange(L + 20, 400 - off + 1)
        p1 = h + off
    else:
        ins = rng.randrange(L + 20, 400)
        p1 = h + rng.randrange(0, 400 - ins + 1)
    pair("chr1", p1, p1 + ins - L, ins)
PY
  samtools faidx "$dir/ref.fa"
  samtools index "$dir/hot.bam"
  echo "$key" > "$dir/hot_nreads"
fi
}
