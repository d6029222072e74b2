#!/usr/bin/python3
"""Simulates a call set with many false calls for the recalibration test.

A 1 Mb reference; a diploid sample with SNPs, short indels (some in
homopolymers), clustered SNPs and, on one haplotype only, diverged extra
copies of a few reference stretches (paralogs the reference lacks): reads of
those copies map onto the originals and give false heterozygous calls.  The
sample is sequenced at 30x (art_illumina, 2 x 150), mapped (bwa mem) and
called with bcftools (no quality threshold).

Writes into OUTDIR: ref.fa(.fai), calls.vcf.gz, truth.vcf.gz (the sample's
variants) and known.vcf.gz (every third of them), each with its .tbi.
"""
import os
import random
import subprocess
import sys

out, seed = sys.argv[1], int(sys.argv[2])
threads = sys.argv[3] if len(sys.argv) > 3 else "2"
rng = random.Random(seed)
ACGT = "ACGT"
LEN = 1000000


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, cwd=out)


def write_fa(path, seqs):
    with open(os.path.join(out, path), "w") as f:
        for name, s in seqs:
            f.write(">%s\n" % name)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")


# Reference: random bases with homopolymer runs sprinkled in.
ref = []
while len(ref) < LEN:
    if rng.random() < 0.01:
        ref.append(rng.choice(ACGT) * rng.randint(6, 12))
    else:
        ref.append(rng.choice(ACGT))
ref = "".join(ref)[:LEN]
write_fa("ref.fa", [("chr1", ref)])

# Variants: (pos 0-based, ref allele, alt allele, genotype).
variants = {}
pos = 200
while pos < LEN - 200:
    pos += rng.randint(200, 1800)
    r = rng.random()
    gt = rng.choice(["0/1", "0/1", "1/1"])
    if r < 0.80:
        variants[pos] = (ref[pos], rng.choice([b for b in ACGT if b != ref[pos]]), gt)
    elif r < 0.88:  # a cluster of SNPs
        for k in (0, rng.randint(3, 9), rng.randint(12, 20)):
            p = pos + k
            variants[p] = (ref[p], rng.choice([b for b in ACGT if b != ref[p]]), gt)
    elif r < 0.94:  # deletion
        n = rng.randint(1, 6)
        variants[pos] = (ref[pos:pos + n + 1], ref[pos], gt)
    else:  # insertion
        variants[pos] = (ref[pos], ref[pos] + "".join(rng.choice(ACGT) for _ in range(rng.randint(1, 6))), gt)
# Short indels in homopolymers.
hp = [i for i in range(300, LEN - 300) if ref[i - 1] != ref[i] and ref[i:i + 6] == ref[i] * 6]
for i in rng.sample(hp, min(60, len(hp))):
    p = i - 1
    if any(abs(p - q) < 30 for q in variants):
        continue
    gt = rng.choice(["0/1", "1/1"])
    if rng.random() < 0.5:
        variants[p] = (ref[p:p + 2], ref[p], gt)
    else:
        variants[p] = (ref[p], ref[p] + ref[i], gt)


def haplotype(h):
    s, last = [], 0
    for p in sorted(variants):
        a, b, gt = variants[p]
        if p < last:
            continue
        if gt == "1/1" or h == 0:
            s.append(ref[last:p])
            s.append(b)
            last = p + len(a)
    s.append(ref[last:])
    return "".join(s)


# Paralogs on haplotype 0: six 15 kb stretches copied with 2% divergence.
paralogs = []
for k in range(6):
    start = rng.randint(10000, LEN - 30000)
    seq = list(ref[start:start + 15000])
    for i in range(len(seq)):
        if rng.random() < 0.02:
            seq[i] = rng.choice([b for b in ACGT if b != seq[i]])
    paralogs.append(("para%d" % k, "".join(seq)))
write_fa("hap0.fa", [("hap0", haplotype(0))] + paralogs)
write_fa("hap1.fa", [("hap1", haplotype(1))])

with open(os.path.join(out, "truth.vcf"), "w") as t, open(os.path.join(out, "known.vcf"), "w") as k:
    head = ("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=%d>\n"
            "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n" % LEN)
    t.write(head)
    k.write(head)
    for n, p in enumerate(sorted(variants)):
        a, b, gt = variants[p]
        line = "chr1\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n" % (p + 1, a, b, gt)
        t.write(line)
        if n % 3 == 0:
            k.write(line)

sh("samtools faidx ref.fa && bwa index ref.fa 2>/dev/null")
for h in (0, 1):
    sh("art_illumina -q -ss HS25 -p -na -i hap%d.fa -l 150 -f 15 -m 400 -s 40 -rs %d -o r%d >/dev/null"
       % (h, seed + h, h))
sh("cat r01.fq r11.fq > a.fq && cat r02.fq r12.fq > b.fq && rm -f r0*.fq r1*.fq")
sh("bwa mem -t %s -R '@RG\\tID:s\\tSM:S' ref.fa a.fq b.fq 2>/dev/null | samtools sort -@ %s -o s.bam - 2>/dev/null"
   % (threads, threads))
sh("rm -f a.fq b.fq hap0.fa hap1.fa ref.fa.bwt ref.fa.sa ref.fa.pac ref.fa.ann ref.fa.amb && samtools index s.bam")
sh("bcftools mpileup --threads %s -a AD,DP -f ref.fa s.bam 2>/dev/null | "
   "bcftools call -mv -Oz -o calls.vcf.gz 2>/dev/null && tabix -p vcf calls.vcf.gz" % threads)
sh("bgzip -f truth.vcf && tabix -p vcf truth.vcf.gz && bgzip -f known.vcf && tabix -p vcf known.vcf.gz")
sh("rm -f s.bam s.bam.bai")
