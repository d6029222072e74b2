#!/usr/bin/env bash
# A simulated tumor/normal pair with known somatic structural variants, for
# the structural-variant algos.
#
# The reference is real sequence: two contigs cut from the C. elegans
# chromosome I shipped in htslib-test (chrA 400 kb, chrB 200 kb).  The tumor
# genome carries, on one of its two copies, somatic deletions, tandem
# duplications, inversions and novel-sequence insertions of 50 bases to
# 50 kb and one balanced translocation between chrA and chrB; events lie at
# least 4 kb apart and away from N bases.  Tumor reads come half from that
# altered copy and half from the reference, so every event has an allele
# fraction of 0.5; normal reads come from the reference alone.  Reads are
# 2x150 pairs (art_illumina, fragments 400 +- 50) aligned with bwa mem.
#
#   bench/simulate_sv_pair.sh [DIR] [TUMOR_COV] [NORMAL_COV] [THREADS]
#
# Defaults: /tmp/ravelith_sv_pair 40 30 4.  QSHIFT (environment, default 0)
# raises every base quality of the simulator's error model by that much
# (art_illumina -qs/-qs2): 20 gives reads with almost no sequencing error, for
# checks of exact sequence joins.  Writes in DIR: ref.fa (.fai, bwa
# index), tumor.bam and normal.bam (.bai; read groups SM:TUMOR, SM:NORMAL),
# truth.vcf.gz (.tbi; one record per event: SVTYPE DEL, DUP, INV, INS with END
# and SVLEN, the translocation as two mated BND records) and breakpoints.tsv:
# one line per junction end, "event contig position side", where position is
# the 0-based reference position at which reads of the altered copy are
# clipped and side is L when the clipped bases lie left of it (the reads'
# aligned part starts there) or R when they lie right of it (the aligned part
# ends just before it).  Kept between runs with the same arguments.
set -euo pipefail
dir=${1:-/tmp/ravelith_sv_pair}
tcov=${2:-40}
ncov=${3:-30}
threads=${4:-4}
qshift=${QSHIFT:-0}
src=/usr/share/htslib-test/test/ce.fa
source "$(dirname "$0")/lib.sh"
require_tools art_illumina bwa samtools bgzip tabix python3
[ -s "$src" ] || { echo "missing $src (Debian package htslib-test)" >&2; exit 1; }
mkdir -p "$dir"
key="v1 $tcov $ncov $qshift"
pair_cached "$key" && exit 0
echo "simulating a structural-variant tumor/normal pair (${tcov}x/${ncov}x) in $dir" >&2
rm -f "$dir/key"
samtools faidx "$src" CHROMOSOME_I:1-400000 | sed 's/^>.*/>chrA/' > "$dir/ref.fa"
samtools faidx "$src" CHROMOSOME_I:600001-800000 | sed 's/^>.*/>chrB/' >> "$dir/ref.fa"
samtools faidx "$dir/ref.fa"

bench_python - "$dir" <<'EOF'
import random, sys
from fasta_io import rc, read_fa, write_fa
d = sys.argv[1]
rng = random.Random(77)

order, ref = read_fa(d + "/ref.fa")

# (type, contig, size); positions are drawn below.  The translocation joins
# chrA and chrB.
plan = [("DEL", "chrA", 60), ("DEL", "chrA", 300), ("DEL", "chrA", 1500), ("DEL", "chrA", 8000),
        ("DEL", "chrA", 50000), ("DUP", "chrA", 120), ("DUP", "chrA", 700), ("DUP", "chrB", 3000),
        ("DUP", "chrB", 20000), ("INV", "chrA", 150), ("INV", "chrB", 1000), ("INV", "chrA", 10000),
        ("INS", "chrA", 50), ("INS", "chrB", 120), ("INS", "chrB", 300)]
gap = 4000
taken = {c: [] for c in order}  # occupied [start, end) spans, gap included

def free(c, s, e):
    seq = ref[c]
    if s < gap or e > len(seq) - gap:
        return False
    if "N" in seq[s - 500:e + 500]:
        return False
    return all(e + gap <= a or b + gap <= s for a, b in taken[c])

events = []
for kind, c, size in sorted(plan, key=lambda p: -p[2]):
    span = 0 if kind == "INS" else size
    for _ in range(100000):
        s = rng.randrange(gap, len(ref[c]) - gap - span)
        if free(c, s, s + max(span, 1)):
            break
    else:
        sys.exit("no room for %s %s %d" % (kind, c, size))
    taken[c].append((s, s + max(span, 1)))
    events.append([kind, c, s, size])
# The translocation points.
tra = {}
for c in ("chrA", "chrB"):
    for _ in range(100000):
        p = rng.randrange(gap, len(ref[c]) - gap)
        if free(c, p, p + 1):
            break
    taken[c].append((p, p + 1))
    tra[c] = p
events.sort(key=lambda e: (order.index(e[1]), e[2]))
for i, e in enumerate(events):
    e.append("%s%d" % (e[0].lower(), i))

# The altered copy: events applied right to left on each contig; the
# translocation points are carried along as offsets.
alt = {}
for c in order:
    seq = ref[c]
    shift_at_tra = 0
    for kind, cc, s, size, name in sorted((e for e in events if e[1] == c), key=lambda e: -e[2]):
        if kind == "DEL":
            seq = seq[:s] + seq[s + size:]
            delta = -size
        elif kind == "DUP":
            seq = seq[:s + size] + seq[s:s + size] + seq[s + size:]
            delta = size
        elif kind == "INV":
            seq = seq[:s] + rc(seq[s:s + size]) + seq[s + size:]
            delta = 0
        else:
            ins = "".join(rng.choice("ACGT") for _ in range(size))
            seq = seq[:s] + ins + seq[s:]
            delta = size
        if s < tra[c]:
            shift_at_tra += delta
    alt[c] = (seq, tra[c] + shift_at_tra)
(a_seq, a_p), (b_seq, b_p) = alt["chrA"], alt["chrB"]
der = {"derA": a_seq[:a_p] + b_seq[b_p:], "derB": b_seq[:b_p] + a_seq[a_p:]}
write_fa(d + "/altered.fa", ["derA", "derB"], der)

# Junction ends: (event, contig, 0-based position, side).
bp = []
for kind, c, s, size, name in events:
    if kind == "DEL":
        bp += [(name, c, s, "R"), (name, c, s + size, "L")]
    elif kind == "DUP":
        bp += [(name, c, s + size, "R"), (name, c, s, "L")]
    elif kind == "INV":
        bp += [(name, c, s, "R"), (name, c, s + size, "R"), (name, c, s, "L"), (name, c, s + size, "L")]
    else:
        bp += [(name, c, s, "R"), (name, c, s, "L")]
bp += [("tra", "chrA", tra["chrA"], "R"), ("tra", "chrB", tra["chrB"], "L"),
       ("tra", "chrB", tra["chrB"], "R"), ("tra", "chrA", tra["chrA"], "L")]
bp.sort(key=lambda b: (order.index(b[1]), b[2], b[3]))
with open(d + "/breakpoints.tsv", "w") as f:
    f.write("#event\tcontig\tposition\tside\n")
    for b in bp:
        f.write("%s\t%s\t%d\t%s\n" % b)

with open(d + "/truth.vcf", "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for c in order:
        f.write("##contig=<ID=%s,length=%d>\n" % (c, len(ref[c])))
    f.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type of structural variant">\n')
    f.write('##INFO=<ID=END,Number=1,Type=Integer,Description="Last reference base of the variant">\n')
    f.write('##INFO=<ID=SVLEN,Number=1,Type=Integer,Description="Length of the variant">\n')
    f.write('##INFO=<ID=MATEID,Number=1,Type=String,Description="Breakend mate">\n')
    f.write('##ALT=<ID=DEL,Description="Deletion">\n##ALT=<ID=DUP,Description="Tandem duplication">\n')
    f.write('##ALT=<ID=INV,Description="Inversion">\n##ALT=<ID=INS,Description="Insertion">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    recs = []
    for kind, c, s, size, name in events:
        if kind == "INS":
            # POS is the base before the inserted sequence.
            recs.append((c, s, name, ref[c][s - 1], "<INS>", "SVTYPE=INS;END=%d;SVLEN=%d" % (s, size)))
        else:
            svlen = -size if kind == "DEL" else size
            recs.append((c, s, name, ref[c][s - 1], "<%s>" % kind,
                         "SVTYPE=%s;END=%d;SVLEN=%d" % (kind, s + size, svlen)))
    pa, pb = tra["chrA"], tra["chrB"]
    # derA: chrA up to base pa (1-based) joined to chrB from base pb + 1.
    recs.append(("chrA", pa, "tra_1", ref["chrA"][pa - 1], "%s[chrB:%d[" % (ref["chrA"][pa - 1], pb + 1),
                 "SVTYPE=BND;MATEID=tra_2"))
    recs.append(("chrB", pb + 1, "tra_2", ref["chrB"][pb], "]chrA:%d]%s" % (pa, ref["chrB"][pb]),
                 "SVTYPE=BND;MATEID=tra_1"))
    recs.sort(key=lambda r: (order.index(r[0]), r[1]))
    for r in recs:
        f.write("%s\t%d\t%s\t%s\t%s\t.\tPASS\t%s\n" % r)
EOF

bwa index "$dir/ref.fa" 2>/dev/null
rm -f "$dir"/t_?.fq "$dir"/n_?.fq
half=$(python3 -c "print($tcov / 2)")
qs=(-qs "$qshift" -qs2 "$qshift")
simulate_reads "$dir/altered.fa" "$half" 7701 tA_ "$dir/t" "${qs[@]}"
simulate_reads "$dir/ref.fa" "$half" 7702 tR_ "$dir/t" "${qs[@]}"
simulate_reads "$dir/ref.fa" "$ncov" 7703 n_ "$dir/n" "${qs[@]}"
align_pair "$threads"
rm -f "$dir"/t_?.fq "$dir"/n_?.fq "$dir/altered.fa"
bgzip -f "$dir/truth.vcf"
tabix -f -p vcf "$dir/truth.vcf.gz"
echo "$key" > "$dir/key"
