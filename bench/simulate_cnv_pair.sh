#!/usr/bin/env bash
# A simulated tumor/normal pair with copy-number events, for the copy-number
# algos (het-site collection, SNP segmentation, copy-ratio and allelic-
# fraction models).
#
#   bench/simulate_cnv_pair.sh [DIR] [SCALE] [TUMOR_COV] [NORMAL_COV] [PURITY] [THREADS]
#
# A random reference of two contigs (chr1 300 kb and chr2 100 kb, times
# SCALE), germline SNPs on two haplotypes (about one per 120 bases, 10% of
# them homozygous), exome-like targets (150 to 500 bases, 300 to 900 bases
# apart) and three somatic events in the tumor cells:
#
#   chr1 [0.20, 0.40) of its length   copy-neutral LOH (haplotype B lost, A doubled)
#   chr1 [0.60, 0.80)                 one-copy gain (A doubled)
#   chr2 [0.30, 0.60)                 one-copy loss (B lost)
#
# Event edges fall in the middle of gaps between targets.  The tumor reads
# mix tumor cells (PURITY) and normal cells; the normal reads come from the
# two germline haplotypes.  Reads are 2x150 from art_illumina (each stretch
# of constant copy number simulated on its own, with its haplotype copies at
# their share of the coverage), aligned with bwa mem.
#
# Defaults: /tmp/ravelith_cnv_pair 1 60 30 0.8 4.  Writes in DIR: ref.fa
# (.fai, bwa index), tumor.bam and normal.bam (with .bai; read groups
# SM:TUMOR and SM:NORMAL), targets.bed, germline.vcf (the SNPs, GT 0|1, 1|0
# or 1|1) and events.tsv (contig, 0-based start, end, type, tumor copy
# number, minor-allele fraction and copy ratio expected in the tumor reads).
# Kept between runs with the same arguments.
set -euo pipefail
dir=${1:-/tmp/ravelith_cnv_pair}
scale=${2:-1}
tcov=${3:-60}
ncov=${4:-30}
purity=${5:-0.8}
threads=${6:-4}
source "$(dirname "$0")/lib.sh"
require_tools art_illumina bwa samtools python3
mkdir -p "$dir"
key="$scale $tcov $ncov $purity"
pair_cached "$key" && exit 0
echo "simulating a tumor/normal pair with copy-number events (${tcov}x/${ncov}x, purity $purity) in $dir" >&2
rm -f "$dir/key"

# The genome, SNPs, targets and events; DIR/plan.tsv lists the FASTA files
# to simulate reads from, with their coverage and sample.
python3 - "$dir" "$scale" "$tcov" "$ncov" "$purity" <<'PYEOF'
import random, sys
d, scale, tcov, ncov, purity = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
if not 0 < purity <= 1:
    sys.exit("the purity must lie in (0, 1]")
rng = random.Random(56)
lengths = [("chr1", int(300000 * scale)), ("chr2", int(100000 * scale))]
ref = {c: "".join(rng.choice("ACGT") for _ in range(n)) for c, n in lengths}

def write_fa(path, records):
    with open(path, "w") as f:
        for name, seq in records:
            f.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + "\n")

write_fa(d + "/ref.fa", [(c, ref[c]) for c, _ in lengths])

# Targets: exome-like stretches with gaps between them.
targets = {}
with open(d + "/targets.bed", "w") as f:
    k = 0
    for c, n in lengths:
        pos, targets[c] = 1000, []
        while pos < n - 1500:
            size = rng.randint(150, 500)
            targets[c].append((pos, pos + size))
            f.write("%s\t%d\t%d\tT%d\n" % (c, pos, pos + size, k))
            k += 1
            pos += size + rng.randint(300, 900)

# SNPs on the two haplotypes.
snps = {}
with open(d + "/germline.vcf", "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for c, n in lengths:
        f.write("##contig=<ID=%s,length=%d>\n" % (c, n))
    f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tNORMAL\n")
    for c, n in lengths:
        pos, snps[c] = 0, []
        while True:
            pos += rng.randint(20, 220)
            if pos >= n - 100:
                break
            r = ref[c][pos]
            a = rng.choice([b for b in "ACGT" if b != r])
            gt = rng.choice(["0|1", "1|0"]) if rng.random() < 0.9 else "1|1"
            snps[c].append((pos, a, gt))
            f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n" % (c, pos + 1, r, a, gt))

def haplotype(c, side):
    s = list(ref[c])
    for pos, a, gt in snps[c]:
        if gt[2 * side] == "1":
            s[pos] = a
    return "".join(s)

haps = {c: (haplotype(c, 0), haplotype(c, 1)) for c, _ in lengths}

# Event edges: the middle of the gap between targets nearest the wanted place.
def edge(c, frac):
    want = int(dict(lengths)[c] * frac)
    best = None
    for (s1, e1), (s2, e2) in zip(targets[c], targets[c][1:]):
        mid = (e1 + s2) // 2
        if best is None or abs(mid - want) < abs(best - want):
            best = mid
    return best

events = [  # contig, start, end, type, copies of A, copies of B in tumor cells
    ("chr1", edge("chr1", 0.2), edge("chr1", 0.4), "CNLOH", 2, 0),
    ("chr1", edge("chr1", 0.6), edge("chr1", 0.8), "GAIN", 2, 1),
    ("chr2", edge("chr2", 0.3), edge("chr2", 0.6), "LOSS", 1, 0),
]
with open(d + "/events.tsv", "w") as f:
    f.write("#contig\tstart\tend\ttype\ttumor_copies\tminor_fraction\tcopy_ratio\n")
    for c, s, e, t, ca, cb in events:
        total = purity * (ca + cb) + (1 - purity) * 2
        minor = min(purity * ca + (1 - purity), purity * cb + (1 - purity)) / total
        f.write("%s\t%d\t%d\t%s\t%d\t%.4f\t%.4f\n" % (c, s, e, t, ca + cb, minor, total / 2))

# Stretches of constant copy number per contig.
plan = []
recs = []
per_copy = tcov / 2
for c, n in lengths:
    cuts = sorted({0, n} | {x for ev in events if ev[0] == c for x in ev[1:3]})
    for s, e in zip(cuts, cuts[1:]):
        ca, cb = 1, 1
        for ec, es, ee, t, xa, xb in events:
            if ec == c and es <= s and e <= ee:
                ca, cb = xa, xb
        for side, copies in ((0, ca), (1, cb)):
            cov = per_copy * (purity * copies + (1 - purity))
            if cov > 0:
                name = "%s_%d_%d_%s" % (c, s, e, "AB"[side])
                recs.append((name, haps[c][side][s:e], cov))
for name, seq, cov in recs:
    write_fa(d + "/t_" + name + ".fa", [(name, seq)])
    plan.append(("t_" + name + ".fa", cov, "t"))
for side in (0, 1):
    write_fa(d + "/n_%s.fa" % "AB"[side], [(c, haps[c][side]) for c, _ in lengths])
    plan.append(("n_%s.fa" % "AB"[side], ncov / 2, "n"))
with open(d + "/plan.tsv", "w") as f:
    for name, cov, s in plan:
        f.write("%s\t%.6f\t%s\n" % (name, cov, s))
PYEOF

samtools faidx "$dir/ref.fa"
bwa index "$dir/ref.fa" 2>/dev/null
rm -f "$dir"/t_?.fq "$dir"/n_?.fq
seed=5600
while IFS=$'\t' read -r fa cov s; do
  seed=$((seed + 1))
  art_illumina -q -ss HS25 -i "$dir/$fa" -p -l 150 -f "$cov" -m 400 -s 50 -rs "$seed" -na -o "$dir/art_" >/dev/null 2>&1
  for m in 1 2; do
    awk -v p="r${seed}_" 'NR % 4 == 1 { sub(/^@/, "@" p) } { print }' "$dir/art_$m.fq" >> "$dir/${s}_$m.fq"
  done
  rm -f "$dir/art_1.fq" "$dir/art_2.fq" "$dir/$fa"
done < "$dir/plan.tsv"
for s in t n; do
  if [ $s = t ]; then sm=TUMOR; out=tumor; else sm=NORMAL; out=normal; fi
  bwa mem -v 1 -t "$threads" -R "@RG\tID:$out\tSM:$sm\tPL:ILLUMINA\tLB:lib_$out" "$dir/ref.fa" \
      "$dir/${s}_1.fq" "$dir/${s}_2.fq" 2>/dev/null | samtools sort -@2 -m 256M -o "$dir/$out.bam" - 2>/dev/null
  samtools index "$dir/$out.bam"
done
rm -f "$dir"/t_?.fq "$dir"/n_?.fq "$dir/plan.tsv"
echo "$key" > "$dir/key"
