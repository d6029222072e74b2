#!/usr/bin/env bash
# Simulates two samples for the read-count tests:
#
#   simulate_cnv.sh DIR [SEED]
#
# A random reference (chr1 120 kb, chr2 60 kb), named targets (some close
# enough to merge once padded, some long enough to be split), and 2x100 read
# pairs from art_illumina for sample SA (8-fold) and SB (5-fold, with a
# second copy of chr1:40000-60000), each aligned with bwa mem into its own
# BAM; every 53rd record is flagged duplicate and every 97th QC-failed.
# Writes DIR/ref.fa (+ .fai), DIR/SA.bam and DIR/SB.bam (+ .bai) and
# DIR/targets.bed.
set -euo pipefail
dir=$1
seed=${2:-7}
mkdir -p "$dir"
python3 - "$dir" "$seed" <<'PYEOF'
import random, sys
d, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
seqs = {name: "".join(rng.choice("ACGT") for _ in range(n)) for name, n in (("chr1", 120000), ("chr2", 60000))}
def write(path, contigs):
    with open(path, "w") as f:
        for name, s in contigs:
            f.write(">%s\n" % name)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
write(d + "/ref.fa", seqs.items())
# SB carries chr1:40000-60000 twice.
write(d + "/SB_genome.fa", list(seqs.items()) + [("dup", seqs["chr1"][40000:60000])])
with open(d + "/targets.bed", "w") as f:
    n = 0
    for name, length in (("chr1", 120000), ("chr2", 60000)):
        pos = 2000
        while pos < length - 3000:
            size = rng.choice((120, 150, 200, 300, 1400))
            f.write("%s\t%d\t%d\tE%d\n" % (name, pos, pos + size, n))
            n += 1
            pos += size + rng.choice((100, 300, 2000, 4000))
PYEOF
samtools faidx "$dir/ref.fa"
bwa index "$dir/ref.fa" 2>/dev/null
for sample in SA:8:ref.fa SB:5:SB_genome.fa; do
  IFS=: read -r sm fold genome <<< "$sample"
  art_illumina -q -ss HS25 -i "$dir/$genome" -p -l 100 -f "$fold" -m 300 -s 40 -rs "$((seed * 10 + fold))" -na \
      -d "$sm-" -o "$dir/${sm}_" >/dev/null
  bwa mem -v 1 -t 4 -R "@RG\tID:rg_$sm\tSM:$sm\tPL:ILLUMINA\tLB:lib_$sm" "$dir/ref.fa" "$dir/${sm}_1.fq" \
      "$dir/${sm}_2.fq" 2>/dev/null |
    awk 'BEGIN { OFS = "\t" }
         /^@/ { print; next }
         { n++
           if (n % 97 == 0 && int($2 / 512) % 2 == 0) $2 += 512
           if (n % 53 == 0 && int($2 / 1024) % 2 == 0) $2 += 1024
           print }' |
    samtools sort -o "$dir/$sm.bam" - 2>/dev/null
  samtools index "$dir/$sm.bam"
done
rm -f "$dir"/*.fq "$dir/SB_genome.fa"
