#!/usr/bin/env python3
"""A population VCF for a simulated sample: every variant of its germline
truth, plus sites where the sample is homozygous for the reference, each
with a population allele frequency in INFO AF (drawn uniformly from LOW to
HIGH).  The homozygous-reference sites are where a contaminating
individual's reads show up; the germline variants are the population
resource a somatic caller annotates its calls with.

    population_vcf.py REF.fa GERMLINE.vcf[.gz] OUT.vcf [SPACING] [LOW] [HIGH] [SEED]

SPACING (default 400) is the mean distance between the added sites; LOW and
HIGH default to 0.02 and 0.2 (the window ContaminationModel uses by
default).  OUT.vcf is written sorted, uncompressed; compress and index it
with bgzip and tabix.
"""
import gzip
import random
import sys

from fasta_io import read_fa


def main():
    ref_path, germline_path, out_path = sys.argv[1:4]
    spacing = int(sys.argv[4]) if len(sys.argv) > 4 else 400
    low = float(sys.argv[5]) if len(sys.argv) > 5 else 0.02
    high = float(sys.argv[6]) if len(sys.argv) > 6 else 0.2
    rng = random.Random(int(sys.argv[7]) if len(sys.argv) > 7 else 17)
    contigs, seqs = read_fa(ref_path)
    opener = gzip.open if germline_path.endswith(".gz") else open
    records = {c: {} for c in contigs}
    covered = {c: set() for c in contigs}
    with opener(germline_path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c, p, _, r, a = line.split("\t")[:5]
            p = int(p)
            records[c][p] = (r, a, rng.uniform(low, high))
            for k in range(-1, len(r) + 1):
                covered[c].add(p + k)
    for c in contigs:
        seq = seqs[c]
        p = rng.randint(1, spacing)
        while p < len(seq) - 100:
            if p not in covered[c] and seq[p - 1] in "ACGT":
                alt = rng.choice([b for b in "ACGT" if b != seq[p - 1]])
                records[c][p] = (seq[p - 1], alt, rng.uniform(low, high))
            p += rng.randint(spacing // 2, spacing * 3 // 2)
    with open(out_path, "w") as out:
        out.write("##fileformat=VCFv4.2\n")
        for c in contigs:
            out.write("##contig=<ID=%s,length=%d>\n" % (c, len(seqs[c])))
        out.write('##INFO=<ID=AF,Number=A,Type=Float,Description="Population allele frequency">\n')
        out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for c in contigs:
            for p in sorted(records[c]):
                r, a, af = records[c][p]
                out.write("%s\t%d\t.\t%s\t%s\t.\tPASS\tAF=%.4f\n" % (c, p, r, a, af))


if __name__ == "__main__":
    main()
