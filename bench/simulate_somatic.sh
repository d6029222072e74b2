#!/usr/bin/env bash
# A simulated tumor/normal pair with known germline and somatic variants, for
# the somatic callers.
#
# The germline genome is that of the germline accuracy script
# (bench/simulate_diploid.sh: a random genome, germline SNPs and indels on
# two haplotypes).  Somatic SNVs (85%) and indels of 1 to 5 bases are added
# at least 50 bases away from any other variant, each on one haplotype of a
# tumor clone.  The clones are nested (a linear evolution): a variant of
# cancer cell fraction c is carried by the tumor cells of every clone of
# fraction c or less, so in the tumor reads its allele fraction is
# PURITY x c / 2.  The tumor reads are simulated (art_illumina, 2x150) from
# the haplotype sets of the clones, each at its share of the coverage, mixed
# with reads of the plain germline haplotypes for the normal cells (1 -
# PURITY) and the clone-free tumor cells; the normal reads come from the
# germline haplotypes alone.  bwa mem aligns both samples.
#
#   bench/simulate_somatic.sh [DIR] [GENOME_MB] [TUMOR_COV] [NORMAL_COV] [PURITY] [THREADS]
#
# Defaults: /tmp/ravelith_somatic 2 60 30 1.0 8.  CCF (environment) lists
# the clones' cancer cell fractions (default "0.1 0.2 0.4 0.6 0.8 1.0",
# allele fractions 0.05 to 0.5 at purity 1).  Writes in DIR: ref.fa(.fai,
# bwa index), tumor.bam and normal.bam (with .bai; read groups SM:TUMOR and
# SM:NORMAL), germline.vcf.gz and somatic.vcf.gz (bgzip + .tbi; the somatic
# records carry INFO AF, the expected allele fraction, and CCF).  Kept
# between runs with the same arguments.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/simulate_diploid.sh"
dir=${1:-/tmp/ravelith_somatic}
mb=${2:-2}
tcov=${3:-60}
ncov=${4:-30}
purity=${5:-1.0}
threads=${6:-8}
ccf=${CCF:-0.1 0.2 0.4 0.6 0.8 1.0}
source "$top/bench/lib.sh"
require_tools art_illumina bwa samtools bgzip tabix python3
mkdir -p "$dir"
key="$mb $tcov $ncov $purity $ccf"
pair_cached "$key" && exit 0
echo "simulating a ${mb} Mb tumor/normal pair (${tcov}x/${ncov}x, purity $purity) in $dir" >&2
rm -f "$dir/key"
simulate_diploid_genome "$dir" "$mb"

# Somatic variants and the haplotype files of the tumor, with the coverage
# each file gets, in DIR/plan.tsv (file, coverage).
python3 - "$dir" "$tcov" "$purity" "$ccf" <<'EOF'
import random, sys
d, tcov, purity = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
levels = sorted({float(x) for x in sys.argv[4].split()}, reverse=True)
if not levels or levels[0] > 1 or levels[-1] <= 0 or not 0 < purity <= 1:
    sys.exit("CCF values must lie in (0, 1] and the purity in (0, 1]")
rng = random.Random(51)

def read_fa(path):
    seqs, name = [], None
    for line in open(path):
        line = line.rstrip("\n")
        if line.startswith(">"):
            name = line[1:].split()[0]
            seqs.append([name, []])
        else:
            seqs[-1][1].append(line)
    return [(n, "".join(s)) for n, s in seqs]

def write_fa(path, seqs):
    with open(path, "w") as f:
        for name, seq in seqs:
            f.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + "\n")

ref = read_fa(d + "/ref.fa")
germline = {}  # contig -> list of (0-based pos, ref, alt, on haplotype A, on B)
for line in open(d + "/truth.vcf"):
    if line.startswith("#"):
        continue
    c, p, _, r, a, _, _, _, _, gt = line.rstrip("\n").split("\t")
    germline.setdefault(c, []).append((int(p) - 1, r, a, gt[0] == "1", gt[2] == "1"))

somatic = {}  # contig -> list of (pos, ref, alt, side, level index)
for name, seq in ref:
    taken = [p for p, r, a, x, y in germline.get(name, [])]
    events = []
    p = 500
    while True:
        p += rng.randint(800, 3200)      # about one somatic variant per 2 kb
        if p >= len(seq) - 500:
            break
        if any(abs(p - t) < 50 for t in taken):
            continue
        kind = rng.random()
        r = seq[p]
        if kind < 0.85:
            refal, altal = r, rng.choice([b for b in "ACGT" if b != r])
        elif kind < 0.925:
            refal, altal = r, r + "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 5)))
        else:
            n = rng.randint(1, 5)
            refal, altal = seq[p:p + n + 1], r
        events.append((p, refal, altal, rng.randint(0, 1), rng.randrange(len(levels))))
        taken.append(p)
    somatic[name] = events

def haplotype(side, max_level):
    """The germline haplotype of a side with the somatic variants of that
    side whose level index is at most max_level (-1: none)."""
    out = []
    for name, seq in ref:
        ev = [(p, r, a) for p, r, a, x, y in germline.get(name, []) if (x if side == 0 else y)]
        ev += [(p, r, a) for p, r, a, s, lv in somatic[name] if s == side and lv <= max_level]
        ev.sort()
        parts, last = [], 0
        for p, r, a in ev:
            parts.append(seq[last:p])
            parts.append(a)
            last = p + len(r)
        parts.append(seq[last:])
        out.append((name, "".join(parts)))
    return out

plan = []
half = tcov / 2
for side, tag in ((0, "A"), (1, "B")):
    plain = half * (1 - purity) + half * purity * (1 - levels[0])
    if plain > 0:
        plan.append(("hap%s.fa" % tag, plain))
    for j, c in enumerate(levels):
        nxt = levels[j + 1] if j + 1 < len(levels) else 0.0
        cov = half * purity * (c - nxt)
        if cov <= 0:
            continue
        f = "tumor%s%d.fa" % (tag, j)
        write_fa(d + "/" + f, haplotype(side, j))
        plan.append((f, cov))
with open(d + "/plan.tsv", "w") as f:
    for name, cov in plan:
        f.write("%s\t%.6f\n" % (name, cov))

with open(d + "/somatic.vcf", "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for name, seq in ref:
        f.write("##contig=<ID=%s,length=%d>\n" % (name, len(seq)))
    f.write('##INFO=<ID=AF,Number=1,Type=Float,Description="Expected allele fraction in the tumor reads">\n')
    f.write('##INFO=<ID=CCF,Number=1,Type=Float,Description="Cancer cell fraction">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for name, seq in ref:
        for p, r, a, s, lv in somatic[name]:
            f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\tAF=%.4f;CCF=%.4f\n" %
                    (name, p + 1, r, a, purity * levels[lv] / 2, levels[lv]))
EOF

samtools faidx "$dir/ref.fa"
bwa index "$dir/ref.fa" 2>/dev/null
rm -f "$dir"/t_?.fq "$dir"/n_?.fq
seed=5100
while IFS=$'\t' read -r fa cov; do
  seed=$((seed + 1))
  simulate_reads "$dir/$fa" "$cov" "$seed" "t${seed}_" "$dir/t"
done < "$dir/plan.tsv"
nhalf=$(python3 -c "print($ncov / 2)")
simulate_reads "$dir/hapA.fa" "$nhalf" 5201 nA_ "$dir/n"
simulate_reads "$dir/hapB.fa" "$nhalf" 5202 nB_ "$dir/n"
align_pair "$threads"
rm -f "$dir"/t_?.fq "$dir"/n_?.fq "$dir"/tumor[AB]*.fa
mv "$dir/truth.vcf" "$dir/germline.vcf"
for v in germline somatic; do
  bgzip -f "$dir/$v.vcf"
  tabix -f -p vcf "$dir/$v.vcf.gz"
done
echo "$key" > "$dir/key"
