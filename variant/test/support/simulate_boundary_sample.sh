#!/usr/bin/env bash
# A small diploid sample whose heterozygous deletions (20 to 50 bases) cross
# the multiples of 7000 and 20000 on two contigs (chr1 84 kb, chr2 42 kb),
# each with a SNP or a short indel inside it on the other haplotype, mostly
# after the multiple; plus sparse background SNPs, none in chr1:65001-67000
# nor in the first 2000 bases of chr2.  2x150 reads from both haplotypes at
# 15x each (art_illumina), aligned with bwa mem.
#
# With the layout "indel_ends" instead: one contig (chr1, 106 kb) with a
# heterozygous indel of 20 to 30 bases at every multiple of 5000, in turn
# across it, starting at or just before it, ending at or just after it, an
# insertion at it, ending just before it and starting just after it; a
# 27-base deletion across 100000; and around each multiple a SNP of the
# other haplotype 100 to 140 bases before it and one 40 to 120 bases after
# it (the latter on both haplotypes half the time), so that an active region
# reaches into the next piece from more than 100 bases before its start.
#
#   simulate_boundary_sample.sh DIR [THREADS] [LAYOUT]
#
# Writes DIR/ref.fa (+ .fai), DIR/sample.bam (+ .bai, sample S1) and
# DIR/truth.vcf.gz (+ .tbi, GT phased as the haplotypes).
set -euo pipefail
dir=$1
threads=${2:-2}
layout=${3:-deletions}
for t in art_illumina bwa samtools bgzip tabix python3; do
  command -v $t >/dev/null || { echo "missing $t" >&2; exit 1; }
done
mkdir -p "$dir"
python3 - "$dir" "$layout" <<'EOF'
import random, sys
d = sys.argv[1]
layout = sys.argv[2]
rng = random.Random(65 if layout == "deletions" else 31)
contigs = [("chr1", 84000), ("chr2", 42000)] if layout == "deletions" else [("chr1", 106000)]

def write_fa(path, seqs):
    with open(path, "w") as f:
        for name, seq in seqs:
            f.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + "\n")

def other(b):
    return rng.choice([c for c in "ACGT" if c != b])

ref, hapA, hapB, truth = [], [], [], []
for name, n in contigs:
    seq = "".join(rng.choice("ACGT") for _ in range(n))
    ref.append((name, seq))
    # Events: (pos0, REF, ALT, on A, on B); pos0 is the 0-based first base.
    events = []
    bounds = sorted({b for b in range(7000, n, 7000)} | {b for b in range(20000, n, 20000)})
    if layout != "deletions":
        bounds = list(range(5000, n, 5000))
    for k, b in enumerate(bounds if layout == "deletions" else []):
        length = rng.randint(20, 50)
        # The deleted bases [d0, d0 + length) hold b - 1 and b.
        d0 = b - rng.randint(1, length - 1)
        events.append((d0 - 1, seq[d0 - 1:d0 + length], seq[d0 - 1], True, False))
        # The other haplotype's change inside: after b three times in four.
        lo, hi = (b, d0 + length - 4) if k % 4 != 3 else (d0 + 1, b - 1)
        if hi < lo:
            lo, hi = d0 + 1, d0 + length - 4
        p = rng.randint(lo, hi)
        kind = rng.random()
        if kind < 0.6:
            events.append((p, seq[p], other(seq[p]), False, True))
        elif kind < 0.8:
            events.append((p, seq[p:p + 3], seq[p], False, True))
        else:
            events.append((p, seq[p], seq[p] + "".join(rng.choice("ACGT") for _ in range(2)), False, True))
    for k, b in enumerate(bounds if layout != "deletions" else []):
        length = 27 if b == 100000 else rng.randint(20, 30)
        kind = -1 if b == 100000 else k % 6
        # The first deleted base, or the inserting base for an insertion.
        d0 = {-1: b - 13, 0: b - rng.randint(1, length - 1), 1: b - rng.randint(0, 2),
              2: b - length + rng.randint(0, 2), 3: b - 1 + rng.randint(-1, 1),
              4: b - length - rng.randint(0, 2), 5: b + rng.randint(1, 2)}[kind]
        if kind == 3:
            events.append((d0, seq[d0], seq[d0] + "".join(rng.choice("ACGT") for _ in range(length)), True, False))
        else:
            events.append((d0 - 1, seq[d0 - 1:d0 + length], seq[d0 - 1], True, False))
        p = b - rng.randint(100, 140)
        events.append((p, seq[p], other(seq[p]), False, True))
        p = b + rng.randint(40, 120)
        events.append((p, seq[p], other(seq[p]), rng.random() < 0.5, True))
    # Background SNPs, clear of the deletions and of the quiet stretches.
    p = 2000
    while True:
        p += rng.randint(900, 2500)
        if p >= n - 500:
            break
        if any(abs(p - b) < (150 if layout == "deletions" else 300) for b in bounds):
            continue
        if (name == "chr1" and 65000 <= p < 67000) or (name == "chr2" and p < 2000):
            continue
        zyg = rng.random()
        on = (True, True) if zyg < 0.3 else ((True, False) if zyg < 0.65 else (False, True))
        events.append((p, seq[p], other(seq[p]), on[0], on[1]))
    events.sort()
    for h, hap in ((0, hapA), (1, hapB)):
        out, at = [], 0
        for pos, r, a, onA, onB in events:
            if not (onA, onB)[h]:
                continue
            out.append(seq[at:pos])
            out.append(a)
            at = pos + len(r)
        out.append(seq[at:])
        hap.append((name, "".join(out)))
    for pos, r, a, onA, onB in events:
        truth.append((name, pos + 1, r, a, "%d|%d" % (onA, onB)))

write_fa(d + "/ref.fa", ref)
write_fa(d + "/hapA.fa", hapA)
write_fa(d + "/hapB.fa", hapB)
with open(d + "/truth.vcf", "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for name, n in contigs:
        f.write("##contig=<ID=%s,length=%d>\n" % (name, n))
    f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n")
    for name, pos, r, a, gt in truth:
        f.write("%s\t%d\t.\t%s\t%s\t.\t.\t.\tGT\t%s\n" % (name, pos, r, a, gt))
EOF
cd "$dir"
samtools faidx ref.fa
bwa index ref.fa 2>/dev/null
art_illumina -q -ss HS25 -i hapA.fa -p -l 150 -f 15 -m 400 -s 50 -rs 651 -na -o a_ >/dev/null
art_illumina -q -ss HS25 -i hapB.fa -p -l 150 -f 15 -m 400 -s 50 -rs 652 -na -o b_ >/dev/null
# Both runs name their pairs alike: the haplotype goes into the names.
for m in 1 2; do
  for h in a b; do awk -v h=$h 'NR % 4 == 1 { $0 = "@" h substr($0, 2) } 1' ${h}_$m.fq; done > r_$m.fq
done
bwa mem -v 1 -t "$threads" -R '@RG\tID:g1\tSM:S1\tPL:ILLUMINA\tLB:lib1' ref.fa r_1.fq r_2.fq 2>/dev/null |
  samtools sort -o sample.bam - 2>/dev/null
samtools index sample.bam
rm -f a_*.fq b_*.fq r_*.fq hapA.fa hapB.fa ref.fa.amb ref.fa.ann ref.fa.bwt ref.fa.pac ref.fa.sa
bgzip -f truth.vcf
tabix -f -p vcf truth.vcf.gz
