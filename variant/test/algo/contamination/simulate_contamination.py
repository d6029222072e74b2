#!/usr/bin/env python3
"""Makes the contamination test data in a directory: a random reference
(ref.fa), a population VCF with an allele frequency (INFO AF, declared in
its header) and a CEU allele-frequency entry at every site (pop.vcf.gz),
two diploid individuals drawn from those frequencies, the genotype VCF of
the first (genotype.vcf.gz), reads of each simulated by art_illumina and
aligned by bwa mem under one read group (a.bam, b.bam), and mixtures of
the two with a fraction of b's reads (mix_<percent>.bam).

usage: simulate_contamination.py [--spacing MIN,MAX] DIR LENGTH COVERAGE SEED PERCENT...

Population sites lie MIN to MAX bases apart (default 80,160).
"""
import os
import random
import subprocess
import sys

args = sys.argv[1:]
spacing = (80, 160)
if args and args[0] == "--spacing":
    spacing = tuple(int(v) for v in args[1].split(","))
    args = args[2:]
d, length, cov, seed = args[0], int(args[1]), float(args[2]), int(args[3])
percents = [float(p) for p in args[4:]]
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

# Population sites: the alternative allele is the minor one.
sites = []
pos = 400
while pos < length - 400:
    alt = rng.choice([b for b in "ACGT" if b != ref[pos]])
    sites.append((pos, ref[pos], alt, rng.uniform(0.05, 0.5)))
    pos += rng.randint(spacing[0], spacing[1])

haps = {}
genotypes = {}
for who in "ab":
    gts = []
    for _, _, _, maf in sites:
        gts.append((int(rng.random() < maf), int(rng.random() < maf)))
    genotypes[who] = gts
    for h in range(2):
        seq = list(ref)
        for (p, _, a, _), g in zip(sites, gts):
            if g[h]:
                seq[p] = a
        haps[(who, h)] = "".join(seq)

with open(os.path.join(d, "pop.vcf"), "w") as f:
    f.write("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=%d>\n" % length)
    f.write('##INFO=<ID=AF,Number=A,Type=Float,Description="Population allele frequency">\n')
    f.write('##INFO=<ID=CEU,Number=1,Type=String,Description="Allele frequencies">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for p, r, a, maf in sites:
        # Either allele may come first in the entry.
        entry = "%s=%.4f,%s=%.4f" % (a, maf, r, 1 - maf) if rng.random() < 0.5 else "%s=%.4f,%s=%.4f" % (r, 1 - maf, a, maf)
        f.write("chr1\t%d\t.\t%s\t%s\t.\tPASS\tAF=%.4f;CEU={%s}\n" % (p + 1, r, a, maf, entry))
with open(os.path.join(d, "genotype.vcf"), "w") as f:
    f.write("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=%d>\n" % length)
    f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n")
    for (p, r, a, _), g in zip(sites, genotypes["a"]):
        f.write("chr1\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%d/%d\n" % (p + 1, r, a, min(g), max(g)))
run("bgzip -f pop.vcf && tabix -f -p vcf pop.vcf.gz && bgzip -f genotype.vcf && tabix -f -p vcf genotype.vcf.gz")
run("samtools faidx ref.fa && bwa index ref.fa")

for who in "ab":
    for h in range(2):
        write_fasta("%s%d.fa" % (who, h), "%s%d" % (who, h), haps[(who, h)])
        run("art_illumina -ss HS25 -i %s%d.fa -p -l 150 -f %g -m 300 -s 30 -rs %d -na -o %s%d_" %
            (who, h, cov / 2, seed * 10 + h + (5 if who == "b" else 0), who, h))
    run("cat %s0_1.fq %s1_1.fq > %s_1.fq && cat %s0_2.fq %s1_2.fq > %s_2.fq" % ((who,) * 6))
    # Both individuals' reads carry the sample's read group, as a
    # contaminant's reads do.
    run("bwa mem -t 4 -R '@RG\\tID:S\\tSM:S\\tPL:ILLUMINA' ref.fa %s_1.fq %s_2.fq 2>/dev/null"
        " | samtools sort -o %s.bam - && samtools index %s.bam" % (who, who, who, who))

for pct in percents:
    name = "mix_%g.bam" % pct
    f = pct / 100.0
    if f == 0:
        run("cp a.bam %s && samtools index %s" % (name, name))
        continue
    run("samtools view -s %d.%s a.bam -b -o keep_a.bam" %
        (seed, ("%.6f" % (1 - f)).split(".")[1]))
    run("samtools view -s %d.%s b.bam -b -o keep_b.bam" %
        (seed + 1, ("%.6f" % f).split(".")[1]))
    run("samtools merge -f -o %s keep_a.bam keep_b.bam && samtools index %s" % (name, name))
for tmp in ["keep_a.bam", "keep_b.bam"]:
    if os.path.exists(os.path.join(d, tmp)):
        os.remove(os.path.join(d, tmp))
for who in "ab":
    for suffix in ["0.fa", "1.fa", "0_1.fq", "0_2.fq", "1_1.fq", "1_2.fq", "_1.fq", "_2.fq"]:
        f = os.path.join(d, who + suffix)
        if os.path.exists(f):
            os.remove(f)
