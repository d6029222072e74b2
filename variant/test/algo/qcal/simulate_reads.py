#!/usr/bin/env python3
"""Makes the recalibration test data in a directory: a random reference
(ref.fa), a copy with SNPs every ~800 bases (sample.fa) and their truth VCF
(truth.vcf.gz with .tbi), reads simulated from the sample by art_illumina,
aligned by bwa mem to the reference (reads.bam), and the same reads with
every quality raised by a shift (shifted.bam).

usage: simulate_reads.py DIR LENGTH COVERAGE SHIFT SEED
"""
import os
import random
import subprocess
import sys

d, length, cov, shift, seed = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
rng = random.Random(seed)
os.makedirs(d, exist_ok=True)


def run(cmd):
    subprocess.run(cmd, shell=True, check=True, cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write_fasta(path, name, seq):
    with open(os.path.join(d, path), "w") as f:
        f.write(">%s\n" % name)
        for i in range(0, len(seq), 60):
            f.write(seq[i:i + 60] + "\n")


ref = [rng.choice("ACGT") for _ in range(length)]
write_fasta("ref.fa", "chr1", "".join(ref))
sample = list(ref)
snps = []
pos = 500
while pos < length - 500:
    alt = rng.choice([b for b in "ACGT" if b != ref[pos]])
    sample[pos] = alt
    snps.append((pos, ref[pos], alt))
    pos += rng.randint(600, 1000)
write_fasta("sample.fa", "chr1", "".join(sample))
with open(os.path.join(d, "truth.vcf"), "w") as f:
    f.write("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=%d>\n" % length)
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for p, r, a in snps:
        f.write("chr1\t%d\t.\t%s\t%s\t.\tPASS\t.\n" % (p + 1, r, a))
run("bgzip -f truth.vcf && tabix -f -p vcf truth.vcf.gz")
run("samtools faidx ref.fa && bwa index ref.fa")
run("art_illumina -ss HS25 -i sample.fa -p -l 150 -f %g -m 300 -s 30 -rs %d -ir 0 -ir2 0 -dr 0 -dr2 0 -na -o sim" % (cov, seed))


def shifted(src, dst):
    with open(os.path.join(d, src)) as fi, open(os.path.join(d, dst), "w") as fo:
        for i, line in enumerate(fi):
            if i % 4 == 3:
                line = "".join(chr(min(ord(c) + shift, 33 + 93)) for c in line.rstrip("\n")) + "\n"
            fo.write(line)


shifted("sim1.fq", "shift1.fq")
shifted("sim2.fq", "shift2.fq")
rg = r"'@RG\tID:rg1\tSM:s1\tPL:ILLUMINA\tPU:u1'"
for fq, out in (("sim", "reads"), ("shift", "shifted")):
    run("bwa mem -t 2 -R %s ref.fa %s1.fq %s2.fq 2>/dev/null | samtools sort -o %s.bam - && samtools index %s.bam"
        % (rg, fq, fq, out, out))
