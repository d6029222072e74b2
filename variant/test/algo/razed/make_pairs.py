#!/usr/bin/env python3
"""Writes a reference and a SAM file of simulated read pairs for the
duplicate-marking tests: near and far mates, mates on another contig,
injected duplicates (same ends, different qualities), soft clips, reads
near a contig start, secondary, supplementary, QC-failed and unmapped reads,
and Illumina-style names with tile and x:y coordinates.

usage: make_pairs.py OUT_PREFIX [SEED] [PAIRS]
Writes OUT_PREFIX.fa and OUT_PREFIX.sam (unsorted)."""
import random
import sys

prefix = sys.argv[1]
rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 7)
npairs = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
contigs = [("chr1", 30000), ("chr2", 20000), ("chr3", 8000)]
L = 100

with open(prefix + ".fa", "w") as fa:
    for name, n in contigs:
        fa.write(">%s\n" % name)
        seq = "".join(rng.choice("ACGT") for _ in range(n))
        for i in range(0, n, 60):
            fa.write(seq[i:i + 60] + "\n")

records = []
serial = [0]


def qname(rg):
    serial[0] += 1
    tile = rng.choice([1101, 1102, 2101])
    return "SIM:%d:FC:%d:%d:%d:%d" % (rg, rng.randint(1, 2), tile, rng.randint(1000, 30000),
                                      rng.randint(1000, 30000)) + "_%d" % serial[0]


def quals():
    return "".join(chr(33 + rng.choice([2, 10, 14, 15, 20, 30, 37, 40])) for _ in range(L))


def cigar():
    r = rng.random()
    if r < 0.1:
        return "5S95M", 95
    if r < 0.15:
        return "90M10S", 90
    if r < 0.18:
        return "3H97M", 97
    if r < 0.2:
        return "50M2D50M", 102
    return "100M", 100


def seqfor(n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def emit(name, flag, ctg, pos, mapq, cig, mctg, mpos, tlen, rg, seqlen, q):
    rnext = "=" if mctg == ctg and ctg != "*" else mctg
    records.append("\t".join([name, str(flag), ctg, str(pos), str(mapq), cig, rnext, str(mpos), str(tlen),
                              seqfor(seqlen), q, "RG:Z:rg%d" % rg]))


def make_pair(c1, p1, c2, p2, rev1, rev2, rg, extra=0, cig1=None, cig2=None):
    name = qname(rg)
    cg1, rl1 = cig1 or cigar()
    cg2, rl2 = cig2 or cigar()
    f1 = 0x1 | 0x40 | (0x10 if rev1 else 0) | (0x20 if rev2 else 0) | extra
    f2 = 0x1 | 0x80 | (0x10 if rev2 else 0) | (0x20 if rev1 else 0) | extra
    tlen = (p2 + rl2 - p1) if c1 == c2 else 0
    sl1 = L - (int(cg1.split("H")[0]) if "H" in cg1 else 0)
    sl2 = L - (int(cg2.split("H")[0]) if "H" in cg2 else 0)
    emit(name, f1, c1, p1, 60, cg1, c2, p2, tlen, rg, sl1, quals()[:sl1])
    emit(name, f2, c2, p2, 60, cg2, c1, p1, -tlen, rg, sl2, quals()[:sl2])
    return (c1, p1, c2, p2, rev1, rev2, rg, extra, (cg1, rl1), (cg2, rl2))


def random_pair():
    c1, n1 = rng.choice(contigs)
    r = rng.random()
    rg = rng.choice([1, 1, 2])
    if r < 0.15:
        c2, n2 = rng.choice([c for c in contigs if c[0] != c1])
        p2 = rng.randint(1, n2 - 200)
    else:
        c2, n2 = c1, n1
        if r < 0.45:
            ins = rng.randint(150, 500)
        elif r < 0.6:
            ins = rng.choice([598, 599, 600, 601, 650])
        else:
            ins = rng.randint(700, 6000)
        p1 = rng.randint(1, max(1, n1 - ins - 200))
        return make_pair(c1, p1, c2, p1 + ins, False, True, rg)
    p1 = rng.randint(1, n1 - 200)
    return make_pair(c1, p1, c2, p2, rng.random() < 0.5, rng.random() < 0.5, rg)


for _ in range(npairs):
    pr = random_pair()
    # Duplicates: the same ends again, with new names and qualities.
    if rng.random() < 0.3:
        for _ in range(rng.randint(1, 3)):
            c1, p1, c2, p2, rev1, rev2, rg, extra, cg1, cg2 = pr
            make_pair(c1, p1, c2, p2, rev1, rev2, rng.choice([rg, rg, 1 + (rg % 2)]), 0, cg1, cg2)

# Near the contig start: a forward read at position 2 (1-based 3) with five
# leading soft-clipped bases has a negative unclipped 5' position.
for _ in range(3):
    make_pair("chr1", 3, "chr1", 2500, False, True, 1, 0, ("5S95M", 95), ("100M", 100))
# Secondary, supplementary and QC-failed records.
for extra in (0x100, 0x800, 0x200):
    for _ in range(3):
        make_pair("chr2", 5000, "chr2", 7000, False, True, 1, extra, ("100M", 100), ("100M", 100))
# Pairs with an unmapped mate placed at the mapped read's position.
for _ in range(20):
    c, n = rng.choice(contigs)
    p = rng.randint(1, n - 200)
    name = qname(1)
    emit(name, 0x1 | 0x40 | 0x8, c, p, 60, "100M", c, p, 0, 1, L, quals())
    emit(name, 0x1 | 0x80 | 0x4, c, p, 0, "*", c, p, 0, 1, L, quals())
# Fragments (unpaired reads).
for _ in range(50):
    c, n = rng.choice(contigs)
    p = rng.randint(1, n - 200)
    for _ in range(rng.randint(1, 2)):
        emit(qname(2), rng.choice([0, 0x10]), c, p, 60, "100M", "*", 0, 0, 2, L, quals())
# Unplaced pairs.
for _ in range(10):
    name = qname(1)
    emit(name, 0x1 | 0x40 | 0x4 | 0x8, "*", 0, 0, "*", "*", 0, 0, 1, L, quals())
    emit(name, 0x1 | 0x80 | 0x4 | 0x8, "*", 0, 0, "*", "*", 0, 0, 1, L, quals())

with open(prefix + ".sam", "w") as sam:
    sam.write("@HD\tVN:1.6\tSO:unsorted\n")
    for name, n in contigs:
        sam.write("@SQ\tSN:%s\tLN:%d\n" % (name, n))
    sam.write("@RG\tID:rg1\tSM:s1\tLB:libA\tPL:ILLUMINA\n")
    sam.write("@RG\tID:rg2\tSM:s1\tLB:libB\tPL:ILLUMINA\n")
    for r in records:
        sam.write(r + "\n")
