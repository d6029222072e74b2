#!/usr/bin/env bash
# Simulates normal samples of a capture panel for the panel-of-normals tests:
#
#   simulate_normals.sh DIR [SEED]
#
# A random reference (chr1 150 kb, chr2 100 kb, chr3 80 kb) with named
# targets of 150 to 400 bases, and aligned single-end 100-base reads whose
# number per target follows a capture model: a per-target efficiency shared
# by all samples, and two per-target covariates (think GC content and
# fragment length) whose effect differs from sample to sample, with Poisson
# noise on top.  Samples N1 to N8 go to DIR/normals.bam (one read group
# each), N9 to DIR/ninth.bam.  Writes DIR/ref.fa (+ .fai), the two BAMs
# (+ .bai) and DIR/targets.bed.
set -euo pipefail
dir=$1
seed=${2:-5}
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
    pos = 1000
    while pos < length - 2000:
        size = rng.randint(150, 400)
        targets.append((name, pos, pos + size, "E%d" % len(targets), math.exp(rng.gauss(0, 0.4)),
                        rng.gauss(0, 1), rng.gauss(0, 1)))
        pos += size + rng.randint(1200, 2500)
with open(d + "/targets.bed", "w") as f:
    for t in targets:
        f.write("%s\t%d\t%d\t%s\n" % t[:4])
def poisson(lam):
    # Knuth's method in steps, exact enough for the means used here.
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
samples = []
for i in range(1, 9):
    samples.append(("N%d" % i, rng.uniform(0.7, 1.3), rng.gauss(0, 0.35), rng.gauss(0, 0.2)))
# The ninth normal: a covariate effect of its own, within the panel's range.
samples.append(("N9", 1.0, 0.3, -0.2))
for out, group in (("normals", samples[:8]), ("ninth", samples[8:])):
    with open("%s/%s.sam" % (d, out), "w") as f:
        f.write("@HD\tVN:1.6\tSO:unsorted\n")
        for name, length in contigs:
            f.write("@SQ\tSN:%s\tLN:%d\n" % (name, length))
        for sm, _, _, _ in group:
            f.write("@RG\tID:rg_%s\tSM:%s\n" % (sm, sm))
        for sm, depth, b, c in group:
            for contig, start, stop, tname, eff, x, y in targets:
                lam = 0.5 * (stop - start) * eff * depth * math.exp(b * x + c * y)
                for k in range(poisson(lam)):
                    pos = max(0, rng.randint(start - 80, stop - 20))
                    f.write("%s:%s:%d\t%d\t%s\t%d\t60\t100M\t*\t0\t0\t%s\t*\tRG:Z:rg_%s\n" %
                            (sm, tname, k, rng.choice((0, 16)), contig, pos + 1, seqs[contig][pos:pos + 100], sm))
PYEOF
samtools faidx "$dir/ref.fa"
for out in normals ninth; do
  samtools sort -o "$dir/$out.bam" "$dir/$out.sam" 2>/dev/null
  samtools index "$dir/$out.bam"
  rm -f "$dir/$out.sam"
done
