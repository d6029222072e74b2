#!/usr/bin/env bash
# Rebuilds the example data set from Debian packages:
#   ref.fa(.fai)      three contigs cut from the C. elegans sequence shipped in
#                     htslib-test (/usr/share/htslib-test/test/ce.fa)
#   reads.bam(.bai)   2x100 paired reads simulated with art_illumina, aligned
#                     with bwa mem (read group "ex1", sample "EX1"), sorted
#   reads2.bam(.bai)  a second, smaller sample ("ex2", "EX2") for multi-input runs
#   region.bed        a few intervals for the example job
#   germline.bam(.bai) a diploid sample ("ex3", "EX3") with known SNPs and
#                     indels on chrA and chrB, simulated from two haplotypes
#   truth.vcf.gz(.tbi) those variants with their genotypes (the truth of EX3)
#   known.vcf.gz(.tbi) every other truth site, the stand-in for a database of
#                     known variants (QualCal's -k)
#   tumor.bam(.bai)   a tumor ("tu", "TUMOR") of EX3: its germline variants
#                     plus somatic.vcf.gz's SNVs and indels at an allele
#                     fraction of about 1/3
#   population.vcf.gz(.tbi) a population resource with INFO AF: every truth
#                     site and sites where EX3 carries the reference allele
#                     (none at a somatic site), AF 0.02 to 0.2
#                     (bench/population_vcf.py); the germline resource of the
#                     somatic callers and ContaminationModel's sites
# A few pairs come from a stretch absent from ref.fa, so some reads stay unmapped.
# Every simulation of one BAM gets its own read-name tag (art's -d), so that
# no two pairs of a BAM share a name.
# Simulation uses fixed seeds, so a rerun gives the same reads.  Everything is
# made inside a temporary directory under relative names, so that the @PG
# command lines of the BAM files name no path of the machine that built them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=/usr/share/htslib-test/test/ce.fa
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

samtools faidx "$src" CHROMOSOME_I:200001-320000 | sed 's/^>.*/>chrA/' >  ref.fa
samtools faidx "$src" CHROMOSOME_I:500001-560000 | sed 's/^>.*/>chrB/' >> ref.fa
samtools faidx "$src" CHROMOSOME_MtDNA            | sed 's/^>.*/>chrM/' >> ref.fa
samtools faidx "$src" CHROMOSOME_I:800001-803000 | sed 's/^>.*/>absent/' > absent.fa
samtools faidx ref.fa

simulate() { # name fold seed reference [read-name tag]
  art_illumina -q -ss HS25 -i "$4" -p -l 100 -f "$2" -m 350 -s 40 -rs "$3" -na ${5:+-d "$5"} -o "$1_" >/dev/null
}
align() { # prefix rg sample out
  bwa mem -v 1 -t 4 -R "@RG\tID:$2\tSM:$3\tPL:ILLUMINA\tLB:$2lib" ref.fa \
      "$1_1.fq" "$1_2.fq" 2>/dev/null
}

bwa index ref.fa 2>/dev/null
simulate s1 15 11 ref.fa
simulate u1 4 12 absent.fa
cat u1_1.fq >> s1_1.fq; cat u1_2.fq >> s1_2.fq
align s1 ex1 EX1 | samtools sort -@4 -o reads.bam - 2>/dev/null
samtools index reads.bam

simulate s2 5 21 ref.fa
align s2 ex2 EX2 | samtools sort -@4 -o reads2.bam - 2>/dev/null
samtools index reads2.bam

# The germline sample and its tumor: haplotypes of chrA and chrB carrying
# the variants of truth.vcf (and, for one tumor haplotype, somatic.vcf).
# No variant is put within 150 bases of a position that fewer than 8 reads of
# reads.bam (sampled from ref.fa itself) cover with mapping quality 20: the
# repeats there cannot be told apart by reads of this length.
samtools depth -a -Q 20 reads.bam | awk '$3 < 8 { print $1 "\t" $2 }' > repeats.txt
python3 - <<'PY'
import random
rng = random.Random(73)
seqs, name = {}, None
for line in open("ref.fa"):
    line = line.strip()
    if line.startswith(">"):
        name = line[1:]; seqs[name] = []
    else:
        seqs[name].append(line)
seqs = {k: "".join(v) for k, v in seqs.items()}
repeats = {}
for line in open("repeats.txt"):
    c, p = line.split()
    repeats.setdefault(c, set()).add(int(p) - 1)
def unique(c, i): return not any(j in repeats.get(c, ()) for j in range(i - 150, i + 160))
contigs = ["chrA", "chrB"]
def bases(n): return "".join(rng.choice("ACGT") for _ in range(n))
germ, som = [], []   # (contig, 0-based position, ref, alt, genotype)
for c in contigs:
    s, i = seqs[c], 600
    while i < len(s) - 600:
        if not unique(c, i):
            i += 100
            continue
        kind = rng.random()
        if kind < 0.75:
            ref = s[i]; alt = rng.choice([b for b in "ACGT" if b != ref])
        elif kind < 0.875:
            ref = s[i]; alt = ref + bases(rng.randint(1, 8))
        else:
            ref = s[i:i + 1 + rng.randint(1, 8)]; alt = s[i]
        gt = "1/1" if rng.random() < 0.4 else rng.choice(["0/1", "1/0"])
        germ.append((c, i, ref, alt, gt))
        i += rng.randint(700, 1300)
    for j in range(3000, len(s) - 3000, 9000):
        k = j + rng.randint(0, 400)
        if unique(c, k) and all(abs(k - g[1]) > 60 for g in germ if g[0] == c):
            som.append((c, k, s[k], rng.choice([b for b in "ACGT" if b != s[k]]), "1/0"))
# Somatic indels, half-way between the SNVs, drawn from a stream of their own
# so that the germline truth and the somatic SNVs stay as they were.
irng = random.Random(79)
for c in contigs:
    s = seqs[c]
    for j in range(7500, len(s) - 3000, 9000):
        k = j + irng.randint(0, 400)
        n = irng.randint(1, 8)
        if unique(c, k) and all(abs(k - v[1]) > 60 for v in germ + som if v[0] == c):
            if irng.random() < 0.5:
                som.append((c, k, s[k], s[k] + "".join(irng.choice("ACGT") for _ in range(n)), "1/0"))
            else:
                som.append((c, k, s[k:k + 1 + n], s[k], "1/0"))
def haplotype(variants, h):
    out = []
    for c in contigs:
        s, parts, at = seqs[c], [], 0
        for v in sorted(x for x in variants if x[0] == c and x[4][2 * h] == "1"):
            parts.append(s[at:v[1]]); parts.append(v[3]); at = v[1] + len(v[2])
        parts.append(s[at:])
        out.append(">%s\n%s\n" % (c, "".join(parts)))
    return "".join(out)
open("hap1.fa", "w").write(haplotype(germ, 0))
open("hap2.fa", "w").write(haplotype(germ, 1))
open("hap1s.fa", "w").write(haplotype(germ + som, 0))
def vcf(path, variants, sample):
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c in contigs + ["chrM"]:
            f.write("##contig=<ID=%s,length=%d>\n" % (c, len(seqs[c])))
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t%s\n" % sample)
        for c, i, ref, alt, gt in sorted(variants, key=lambda v: (contigs.index(v[0]), v[1])):
            f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n" % (c, i + 1, ref, alt, gt.replace("1/0", "0/1")))
vcf("truth.vcf", germ, "EX3")
vcf("known.vcf", germ[::2], "EX3")
vcf("somatic.vcf", som, "TUMOR")
PY
for v in truth known somatic; do
  bcftools norm --no-version -f ref.fa -Oz -o "$v.vcf.gz" "$v.vcf" 2>/dev/null  # indels left-aligned
  tabix -f -p vcf "$v.vcf.gz"
done
# Population allele frequencies: the truth sites and reference sites of EX3,
# none at a somatic site.
python3 "$here/../bench/population_vcf.py" ref.fa truth.vcf.gz population_all.vcf 400 0.02 0.2 83
bgzip -f population_all.vcf && tabix -f -p vcf population_all.vcf.gz
bcftools view --no-version -T ^somatic.vcf.gz -Oz -o population.vcf.gz population_all.vcf.gz
tabix -f -p vcf population.vcf.gz
simulate g1 12 31 hap1.fa g1_; simulate g2 12 32 hap2.fa g2_
cat g2_1.fq >> g1_1.fq; cat g2_2.fq >> g1_2.fq
align g1 ex3 EX3 | samtools sort -@4 -o germline.bam - 2>/dev/null
samtools index germline.bam
simulate t1 7 41 hap1s.fa t1_; simulate t2 3 42 hap1.fa t2_; simulate t3 10 43 hap2.fa t3_
cat t2_1.fq t3_1.fq >> t1_1.fq; cat t2_2.fq t3_2.fq >> t1_2.fq
align t1 tu TUMOR | samtools sort -@4 -o tumor.bam - 2>/dev/null
samtools index tumor.bam

printf 'chrA\t1000\t5000\nchrA\t40000\t60500\nchrB\t10000\t20000\nchrM\t0\t5000\n' > region.bed
cp ref.fa ref.fa.fai reads.bam reads.bam.bai reads2.bam reads2.bam.bai region.bed \
   germline.bam germline.bam.bai tumor.bam tumor.bam.bai \
   truth.vcf.gz truth.vcf.gz.tbi known.vcf.gz known.vcf.gz.tbi somatic.vcf.gz somatic.vcf.gz.tbi \
   population.vcf.gz population.vcf.gz.tbi "$here/"
ls -la "$here"
