#!/usr/bin/env bash
# Simulates a capture panel with normal samples and a tumor for the
# copy-number calling tests and benchmark:
#
#   simulate_tumor.sh DIR [SEED]
#
# A random reference (chr1 150 kb, chr2 100 kb, chr3 80 kb) with named
# targets of 150 to 400 bases, and aligned single-end 100-base reads whose
# number per target follows a capture model: a per-target efficiency shared
# by all samples and two per-target covariates whose effect differs from
# sample to sample, with Poisson noise on top.  Normals N1 to N8 and a
# ninth normal N9 go to DIR/<name>.bam, one sample each; the tumor T
# (DIR/T.bam) carries a one-copy gain (3 copies) over chr1 targets 20 to 34
# and a one-copy loss (1 copy) over chr2 targets 10 to 21 (0-based target
# numbers within the contig).  Writes DIR/ref.fa (+ .fai), the BAMs
# (+ .bai), DIR/targets.bed and DIR/truth.tsv (contig, first target's
# start, last target's stop, copies, first and last target names).
set -euo pipefail
dir=$1
seed=${2:-11}
mkdir -p "$dir"
python3 - "$dir" "$seed" <<'PYEOF'
import math, random, sys
d, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
contigs = [("chr1", 150000), ("chr2", 100000), ("chr3", 80000)]
seqs = {name: "".join(rng.choice("ACGT") for _ in range(n)) for name, n in contigs}
with open(d + "/ref.fa", "w") as f:
    for name, _ in contigs:
        f.write(">%s\n" % name)
        s = seqs[name]
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + "\n")
targets = []
for name, length in contigs:
    pos, k = 1000, 0
    while pos < length - 2000:
        size = rng.randint(150, 400)
        targets.append((name, pos, pos + size, "E%d" % len(targets), math.exp(rng.gauss(0, 0.4)),
                        rng.gauss(0, 1), rng.gauss(0, 1), k))
        pos += size + rng.randint(1200, 2500)
        k += 1
with open(d + "/targets.bed", "w") as f:
    for t in targets:
        f.write("%s\t%d\t%d\t%s\n" % t[:4])
events = [("chr1", 20, 34, 3), ("chr2", 10, 21, 1)]
def copies(t):
    for contig, first, last, n in events:
        if t[0] == contig and first <= t[7] <= last:
            return n
    return 2
with open(d + "/truth.tsv", "w") as f:
    for contig, first, last, n in events:
        ts = [t for t in targets if t[0] == contig and first <= t[7] <= last]
        f.write("%s\t%d\t%d\t%d\t%s\t%s\n" % (contig, ts[0][1], ts[-1][2], n, ts[0][3], ts[-1][3]))
def poisson(lam):
    n, left = 0, lam
    while left > 0:
        step = min(left, 30.0)
        left -= step
        limit, p = math.exp(-step), 1.0
        while True:
            p *= rng.random()
            if p <= limit:
                break
            n += 1
    return n
samples = [("N%d" % i, rng.uniform(0.7, 1.3), rng.gauss(0, 0.35), rng.gauss(0, 0.2), False) for i in range(1, 10)]
samples.append(("T", 1.0, 0.2, 0.1, True))
for sm, depth, b, c, tumor in samples:
    with open("%s/%s.sam" % (d, sm), "w") as f:
        f.write("@HD\tVN:1.6\tSO:unsorted\n")
        for name, length in contigs:
            f.write("@SQ\tSN:%s\tLN:%d\n" % (name, length))
        f.write("@RG\tID:rg_%s\tSM:%s\n" % (sm, sm))
        for t in targets:
            contig, start, stop, tname, eff, x, y = t[:7]
            ratio = copies(t) / 2.0 if tumor else 1.0
            lam = 0.5 * (stop - start) * eff * depth * ratio * math.exp(b * x + c * y)
            for k in range(poisson(lam)):
                pos = max(0, rng.randint(start - 80, stop - 20))
                f.write("%s:%s:%d\t%d\t%s\t%d\t60\t100M\t*\t0\t0\t%s\t*\tRG:Z:rg_%s\n" %
                        (sm, tname, k, rng.choice((0, 16)), contig, pos + 1, seqs[contig][pos:pos + 100], sm))
PYEOF
samtools faidx "$dir/ref.fa"
for sam in "$dir"/*.sam; do
  bam=${sam%.sam}.bam
  samtools sort -o "$bam" "$sam" 2>/dev/null
  samtools index "$bam"
  rm -f "$sam"
done
