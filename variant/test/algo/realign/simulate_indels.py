#!/usr/bin/env python3
"""Makes the realignment test data in a directory: a random reference with
homopolymers and short tandem repeats (ref.fa), a sample carrying an
insertion or deletion every few hundred bases, many of them inside repeats
(sample.fa), the truth as a left-aligned VCF (truth.vcf.gz with .tbi, by
bcftools norm), 2x100 pairs simulated from the sample by art_illumina and
aligned to the reference by bwa mem (reads.bam with .bai).

usage: simulate_indels.py DIR COVERAGE SEED
"""
import os
import random
import subprocess
import sys

d, cov, seed = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
os.makedirs(d, exist_ok=True)


def run(cmd):
    subprocess.run(cmd, shell=True, check=True, cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def random_seq(n):
    out = []
    while len(out) < n:
        r = rng.random()
        if r < 0.03:
            out.extend(rng.choice("ACGT") * rng.randint(5, 12))
        elif r < 0.05:
            out.extend("".join(rng.choice("ACGT") for _ in range(rng.randint(2, 4))) * rng.randint(3, 6))
        else:
            out.append(rng.choice("ACGT"))
    return out[:n]


def write_fasta(path, contigs):
    with open(os.path.join(d, path), "w") as f:
        for name, seq in contigs:
            f.write(">%s\n" % name)
            s = "".join(seq)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")


contigs = [("chr1", random_seq(160000)), ("chr2", random_seq(90000))]
write_fasta("ref.fa", contigs)
sample, truth = [], []
for name, ref in contigs:
    out = []
    pos = 0
    nxt = 600
    while pos < len(ref):
        if pos == nxt and pos < len(ref) - 600:
            if rng.random() < 0.5:
                n = rng.randint(1, 12)
                truth.append((name, pos, ref[pos - 1] + "".join(ref[pos:pos + n]), ref[pos - 1]))
                pos += n
            else:
                n = rng.randint(1, 10)
                # Half the insertions repeat the bases before them.
                ins = "".join(ref[pos - n:pos]) if rng.random() < 0.5 else "".join(rng.choice("ACGT") for _ in range(n))
                truth.append((name, pos, ref[pos - 1], ref[pos - 1] + ins))
                out.extend(ins)
            nxt = pos + rng.randint(250, 450)
            continue
        out.append(ref[pos])
        pos += 1
    sample.append((name, out))
write_fasta("sample.fa", sample)
with open(os.path.join(d, "raw.vcf"), "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for name, ref in contigs:
        f.write("##contig=<ID=%s,length=%d>\n" % (name, len(ref)))
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for name, p, r, a in truth:
        f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n" % (name, p, r, a))
run("samtools faidx ref.fa && bwa index ref.fa")
run("bcftools norm -f ref.fa -Oz -o truth.vcf.gz raw.vcf && tabix -f -p vcf truth.vcf.gz")
run("art_illumina -ss HS25 -i sample.fa -p -l 100 -f %g -m 300 -s 30 -rs %d -na -o sim" % (cov, seed))
rg = r"'@RG\tID:rg1\tSM:s1\tPL:ILLUMINA\tLB:lib1'"
run("bwa mem -t 2 -R %s ref.fa sim1.fq sim2.fq 2>/dev/null | samtools sort -o reads.bam - && samtools index reads.bam"
    % rg)
for f in ("sim1.fq", "sim2.fq", "raw.vcf"):
    os.remove(os.path.join(d, f))
