#!/usr/bin/env python3
"""Writes a 30x-style diploid sample straight as aligned SAM (no aligner), fast
enough for genomes of 100 Mb: a random genome of contigs of at most 25 Mb,
heterozygous and homozygous SNPs, 2x150 pairs (insert about 350) taken from
either haplotype with a few sequencing errors, about 3% of the pairs copied
as duplicates.  Writes DIR/ref.fa and DIR/known.vcf (half of the SNPs, as a
known-sites set would hold them); the SAM goes to standard output.

    simulate_genome_sample.py DIR GENOME_MB COVERAGE SEED
"""
import random
import sys

d, mb, cov, seed = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
total = int(mb * 1000000)
contig_len = 25000000
contigs = []
left, k = total, 1
while left > 0:
    n = min(contig_len, left)
    contigs.append(("chr%d" % k, n))
    left -= n
    k += 1

L = 150
out = sys.stdout
out.write("@HD\tVN:1.6\tSO:unsorted\n")
for name, n in contigs:
    out.write("@SQ\tSN:%s\tLN:%d\n" % (name, n))
out.write("@RG\tID:g\tSM:GROWTH\tPL:ILLUMINA\tLB:glib\n")

quals = []
for _ in range(512):
    q = [rng.choice("?@ABCDEFGHI") if rng.random() < 0.92 else rng.choice("#%+05:") for _ in range(L)]
    quals.append("".join(q))
other = {"A": "CGT", "C": "AGT", "G": "ACT", "T": "ACG"}
serial = 0
with open(d + "/ref.fa", "w") as fa, open(d + "/known.vcf", "w") as vcf:
    vcf.write("##fileformat=VCFv4.2\n")
    for name, n in contigs:
        vcf.write("##contig=<ID=%s,length=%d>\n" % (name, n))
    vcf.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for name, n in contigs:
        ref = "".join(rng.choices("ACGT", k=n))
        fa.write(">%s\n" % name)
        for i in range(0, n, 60):
            fa.write(ref[i:i + 60] + "\n")
        h0, h1 = list(ref), list(ref)
        pos = rng.randrange(500, 2000)
        while pos < n - 1:
            alt = rng.choice(other[ref[pos]])
            kind = rng.random()
            if kind < 0.4:
                h0[pos] = h1[pos] = alt
            elif kind < 0.7:
                h0[pos] = alt
            else:
                h1[pos] = alt
            if rng.random() < 0.5:
                vcf.write("%s\t%d\t.\t%s\t%s\t.\t.\t.\n" % (name, pos + 1, ref[pos], alt))
            pos += rng.randrange(300, 2700)
        haps = ("".join(h0), "".join(h1))
        del h0, h1, ref
        pairs = int(n * cov / (2 * L))
        for _ in range(pairs):
            ins = max(L + 10, int(rng.gauss(350, 40)))
            p1 = rng.randrange(0, n - ins)
            p2 = p1 + ins - L
            hap = haps[rng.random() < 0.5]
            s1 = hap[p1:p1 + L]
            s2 = hap[p2:p2 + L]
            if rng.random() < 0.4:
                i = rng.randrange(L)
                s1 = s1[:i] + other[s1[i]][0] + s1[i + 1:]
            if rng.random() < 0.4:
                i = rng.randrange(L)
                s2 = s2[:i] + other[s2[i]][0] + s2[i + 1:]
            if rng.random() < 0.5:
                f1, f2 = 99, 147
            else:
                f1, f2 = 163, 83
            for _copy in range(2 if rng.random() < 0.03 else 1):
                serial += 1
                rn = "G:1:FC:%d:%d:%d:%d" % (1 + serial % 4, 1101 + serial % 16, rng.randrange(30000),
                                             rng.randrange(30000))
                out.write("%s\t%d\t%s\t%d\t60\t150M\t=\t%d\t%d\t%s\t%s\tRG:Z:g\n"
                          % (rn, f1, name, p1 + 1, p2 + 1, ins, s1, quals[serial & 511]))
                out.write("%s\t%d\t%s\t%d\t60\t150M\t=\t%d\t%d\t%s\t%s\tRG:Z:g\n"
                          % (rn, f2, name, p2 + 1, p1 + 1, -ins, s2, quals[(serial * 7) & 511]))
