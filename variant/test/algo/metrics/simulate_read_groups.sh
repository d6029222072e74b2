#!/usr/bin/env bash
# Simulates a BAM of two samples and three read groups for the coverage
# tests:
#
#   simulate_read_groups.sh DIR [SEED]
#
# A random reference (chr1 150 kb, chr2 100 kb); 2x100 read pairs from
# art_illumina for read groups rg1 and rg2 of sample SA and rg3 of sample SB
# (fragments of 250 +- 40 bases, so that some mates overlap), aligned with
# bwa mem and merged; every 53rd record is flagged duplicate and every 97th
# QC-failed.  Writes DIR/ref.fa (+ .fai), DIR/in.bam (+ .bai) and
# DIR/targets.bed (intervals on both contigs, one at a contig end).
set -euo pipefail
dir=$1
seed=${2:-5}
mkdir -p "$dir"
python3 - "$dir" "$seed" <<'PYEOF'
import random, sys
d, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
with open(d + "/ref.fa", "w") as f:
    for name, n in (("chr1", 150000), ("chr2", 100000)):
        s = "".join(rng.choice("ACGT") for _ in range(n))
        f.write(">%s\n" % name)
        for i in range(0, n, 60):
            f.write(s[i:i + 60] + "\n")
with open(d + "/targets.bed", "w") as f:
    for c, s, e in (("chr1", 0, 1200), ("chr1", 5000, 5150), ("chr1", 40000, 43000), ("chr1", 90000, 90001),
                    ("chr2", 10000, 12500), ("chr2", 99000, 100000)):
        f.write("%s\t%d\t%d\n" % (c, s, e))
PYEOF
samtools faidx "$dir/ref.fa"
bwa index "$dir/ref.fa" 2>/dev/null
n=0
for group in rg1:SA:8 rg2:SA:6 rg3:SB:10; do
  IFS=: read -r rg sm fold <<< "$group"
  n=$((n + 1))
  art_illumina -q -ss HS25 -i "$dir/ref.fa" -p -l 100 -f "$fold" -m 250 -s 40 -rs "$((seed * 10 + n))" -na -d "$rg-" \
      -o "$dir/${rg}_" >/dev/null
  bwa mem -v 1 -t 4 -R "@RG\tID:$rg\tSM:$sm\tPL:ILLUMINA\tLB:lib_$rg" "$dir/ref.fa" "$dir/${rg}_1.fq" \
      "$dir/${rg}_2.fq" 2>/dev/null | samtools sort -o "$dir/$rg.sorted.bam" - 2>/dev/null
done
samtools merge -f -o - "$dir"/rg1.sorted.bam "$dir"/rg2.sorted.bam "$dir"/rg3.sorted.bam |
  samtools view -h - |
  awk 'BEGIN { OFS = "\t" }
       /^@/ { print; next }
       { n++
         if (n % 97 == 0 && int($2 / 512) % 2 == 0) $2 += 512
         if (n % 53 == 0 && int($2 / 1024) % 2 == 0) $2 += 1024
         print }' |
  samtools view -b -o "$dir/in.bam" -
samtools index "$dir/in.bam"
rm -f "$dir"/*.fq "$dir"/*.sorted.bam
