#!/usr/bin/env bash
# Simulates a sorted, indexed BAM of Illumina read pairs with injected
# duplicates (optical ones among them): a random reference of two contigs,
# reads from art_illumina, names and duplicates from add_duplicates.py,
# alignment with bwa mem.
#
# usage: simulate_dup_bam.sh OUT_DIR CONTIG_LENGTH COVERAGE THREADS [SEED]
# Writes OUT_DIR/ref.fa (+ .fai and bwa index) and OUT_DIR/sample.bam (+ .bai).
set -euo pipefail
out=$1 len=$2 cov=$3 threads=$4 seed=${5:-11}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
python3 - "$out/ref.fa" "$len" "$seed" <<'PY'
import random, sys
path, n, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
with open(path, "w") as f:
    for name, length in (("chr1", n), ("chr2", n // 2)):
        f.write(">%s\n" % name)
        s = "".join(rng.choice("ACGT") for _ in range(length))
        for i in range(0, length, 70):
            f.write(s[i:i + 70] + "\n")
PY
samtools faidx "$out/ref.fa"
art_illumina -q -ss HS25 -p -l 100 -f "$cov" -m 350 -s 40 -rs "$seed" -na \
    -i "$out/ref.fa" -o "$out/art" >/dev/null
python3 "$here/add_duplicates.py" "$out/art1.fq" "$out/art2.fq" "$out/r1.fq" "$out/r2.fq" "$seed"
bwa index "$out/ref.fa" 2>/dev/null
bwa mem -t "$threads" -R '@RG\tID:rg1\tSM:sample\tLB:lib1\tPL:ILLUMINA' "$out/ref.fa" "$out/r1.fq" "$out/r2.fq" \
    2>/dev/null | samtools sort -@ "$threads" -o "$out/sample.bam" - 2>/dev/null
samtools index "$out/sample.bam"
rm -f "$out/art1.fq" "$out/art2.fq" "$out/r1.fq" "$out/r2.fq" "$out"/*.aln
