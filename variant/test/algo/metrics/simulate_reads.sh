#!/usr/bin/env bash
# Simulates a paired BAM that exercises the read-level metrics:
#
#   simulate_reads.sh DIR FOLD [SEED]
#
# A random reference (chr1, chr2 and chr3, with a 3 kb segment of chr1 copied
# into chr2 so that some reads map ambiguously, get mapping quality 0 and
# secondary alignments), 2x100 reads at FOLD-fold coverage from art_illumina
# (HiSeq 2500 errors), plus pairs from a contig that is not in the reference
# (unmapped, some starting with an Illumina adapter), chimeric pairs whose
# mates come from different contigs (supplementary alignments), reads whose
# first bases are N, and a few QC-failed and duplicate-flagged records.
# Writes DIR/ref.fa (+ .fai and the bwa index) and DIR/in.bam (+ .bai).
set -euo pipefail
dir=$1
fold=$2
seed=${3:-11}
mkdir -p "$dir"
python3 - "$dir" "$seed" <<'PYEOF'
import random, sys
d, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
def rand(n): return "".join(rng.choice("ACGT") for _ in range(n))
c1, c2, c3 = rand(400000), rand(250000), rand(150000)
c2 = c2[:100000] + c1[50000:53000] + c2[103000:]
def write(path, contigs):
    with open(path, "w") as f:
        for name, s in contigs:
            f.write(">%s\n" % name)
            for i in range(0, len(s), 70):
                f.write(s[i:i + 70] + "\n")
write(d + "/ref.fa", [("chr1", c1), ("chr2", c2), ("chr3", c3)])
write(d + "/absent.fa", [("absent", rand(30000))])
comp = {"A": "T", "C": "G", "G": "C", "T": "A", "N": "N"}
def rc(s): return "".join(comp[c] for c in reversed(s))
adapter = "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG".replace("N", "A")
with open(d + "/x_1.fq", "w") as f1, open(d + "/x_2.fq", "w") as f2:
    q = "".join(chr(33 + rng.randint(25, 40)) for _ in range(100))
    for i in range(300):
        # chimeric pairs: the mates come from different contigs
        a = rng.randint(0, len(c1) - 400); b = rng.randint(0, len(c3) - 400)
        r1 = c1[a:a + 100]; r2 = rc(c3[b:b + 100])
        if i % 3 == 0:  # a read that is itself split between two contigs
            r1 = c1[a:a + 60] + c3[b + 200:b + 240]
        f1.write("@chim%d/1\n%s\n+\n%s\n" % (i, r1, q)); f2.write("@chim%d/2\n%s\n+\n%s\n" % (i, r2, q))
    for i in range(200):
        s = adapter[:rng.randint(20, 60)]
        r1 = (s + rand(100))[:100]
        if i % 2: r1 = r1[:7] + "C" + r1[8:]  # one difference still matches
        f1.write("@adap%d/1\n%s\n+\n%s\n" % (i, r1, q)); f2.write("@adap%d/2\n%s\n+\n%s\n" % (i, rand(100), q))
    for i in range(200):
        a = rng.randint(0, len(c2) - 400)
        r1 = "NNNNN" + c2[a + 5:a + 100]; r2 = rc(c2[a + 200:a + 300])
        f1.write("@ncall%d/1\n%s\n+\n%s\n" % (i, r1, q)); f2.write("@ncall%d/2\n%s\n+\n%s\n" % (i, r2, q))
PYEOF
samtools faidx "$dir/ref.fa"
bwa index "$dir/ref.fa" 2>/dev/null
art_illumina -q -ss HS25 -i "$dir/ref.fa" -p -l 100 -f "$fold" -m 320 -s 40 -rs "$seed" -na -o "$dir/s_" >/dev/null
art_illumina -q -ss HS25 -i "$dir/absent.fa" -p -l 100 -f 2 -m 320 -s 40 -rs "$((seed + 1))" -na -o "$dir/u_" >/dev/null
cat "$dir/u_1.fq" "$dir/x_1.fq" >> "$dir/s_1.fq"
cat "$dir/u_2.fq" "$dir/x_2.fq" >> "$dir/s_2.fq"
# bwa mem -a adds secondary alignments of the reads in the copied segment.
bwa mem -v 1 -a -t 4 -R '@RG\tID:sim\tSM:SIM\tPL:ILLUMINA\tLB:simlib' "$dir/ref.fa" "$dir/s_1.fq" "$dir/s_2.fq" \
    2>/dev/null |
  awk 'BEGIN { OFS = "\t" }
       /^@/ { print; next }
       { n++
         if (n % 97 == 0 && int($2 / 512) % 2 == 0) $2 += 512     # failed the platform checks
         if (n % 89 == 0 && int($2 / 1024) % 2 == 0) $2 += 1024   # duplicate
         print }' |
  samtools sort -@2 -o "$dir/in.bam" - 2>/dev/null
samtools index "$dir/in.bam"
rm -f "$dir"/s_*.fq "$dir"/u_*.fq "$dir"/x_*.fq "$dir/absent.fa"
