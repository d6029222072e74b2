#!/usr/bin/env bash
# A hard simulated tumor/normal pair for structural-variant accuracy: 100
# somatic events on real sequence, every kind in every size bin, a quarter
# of them subclonal, some with a breakpoint in a repeat or in low-complexity
# sequence.
#
# The reference is the C. elegans chromosome I of htslib-test cut into chrA
# (650 kb) and chrB (360 kb), into which 14 copies of one 320-base element
# (3% of their bases changed each) and 10 low-complexity tracts (dinucleotide
# and trinucleotide runs, homopolymers; 80 to 200 bases) are written.  Events
# (at least 2 kb apart): deletions, tandem duplications and inversions in
# four size bins (50-299, 300-1999, 2000-9999 and 10000-50000 bases: 11, 8,
# 6 and 3 of each kind), 15 novel-sequence insertions of 50 to 400 bases and
# one balanced translocation between chrA and chrB.  Every fourth event of
# the plan (25 of them, spread over kinds and bins) is subclonal: tumor reads come a
# quarter from a genome with every event, a quarter from a genome with the
# clonal events only and half from the reference, so clonal events have an
# allele fraction of 0.5 and subclonal ones 0.25.  About one event in six
# has its first breakpoint inside a repeat copy or a low-complexity tract.
# Reads are 2x150 pairs (art_illumina HS25, fragments 400 +- 50) aligned
# with bwa mem.
#
#   bench/simulate_sv_hard_pair.sh [DIR] [TUMOR_COV] [NORMAL_COV] [THREADS]
#
# Defaults: /tmp/ravelith_sv_hard_pair 40 30 4.  Writes in DIR: ref.fa (.fai,
# bwa index), tumor.bam and normal.bam (.bai; SM:TUMOR, SM:NORMAL) and
# truth.vcf.gz (.tbi; one record per event with SVTYPE DEL, DUP, INV or INS,
# END, SVLEN, AF (0.5 or 0.25) and REPEAT when a breakpoint lies in repeat or
# low-complexity sequence; the translocation as two mated BND records).  Kept
# between runs with the same arguments.
set -euo pipefail
dir=${1:-/tmp/ravelith_sv_hard_pair}
tcov=${2:-40}
ncov=${3:-30}
threads=${4:-4}
src=/usr/share/htslib-test/test/ce.fa
source "$(dirname "$0")/lib.sh"
require_tools art_illumina bwa samtools bgzip tabix python3
[ -s "$src" ] || { echo "missing $src (Debian package htslib-test)" >&2; exit 1; }
mkdir -p "$dir"
key="hard2 $tcov $ncov"
pair_cached "$key" && exit 0
echo "simulating a hard structural-variant tumor/normal pair (${tcov}x/${ncov}x) in $dir" >&2
rm -f "$dir/key"
samtools faidx "$src" CHROMOSOME_I:1-650000 | sed 's/^>.*/>chrA/' > "$dir/base.fa"
samtools faidx "$src" CHROMOSOME_I:650001-1009800 | sed 's/^>.*/>chrB/' >> "$dir/base.fa"

bench_python - "$dir" <<'EOF'
import random, sys
from fasta_io import rc, read_fa, write_fa
d = sys.argv[1]
rng = random.Random(2027)

def mutate(s, rate):
    out = list(s)
    for i in range(len(out)):
        if rng.random() < rate:
            out[i] = rng.choice([b for b in "ACGT" if b != out[i]])
    return "".join(out)

order, ref = read_fa(d + "/base.fa")
ref = {c: list(s) for c, s in ref.items()}
gap = 2000
taken = {c: [] for c in order}

def free(c, s, e, g=gap):
    if s < g or e > len(ref[c]) - g:
        return False
    if "N" in "".join(ref[c][max(0, s - 500):e + 500]):
        return False
    return all(e + g <= a or b + g <= s for a, b in taken[c])

# Repeat copies and low-complexity tracts, written into the reference.
element = "".join(rng.choice("ACGT") for _ in range(320))
tracts = []  # (contig, start, end, kind)
motifs = ["AT", "CA", "AAT", "CAG", "A", "T", "TTC", "GA", "AC", "TA"]
specials = [("rep", 320, None)] * 14 + [("low", rng.randrange(80, 201), m) for m in motifs]
for kind, n, motif in specials:
    c = rng.choice(order)
    for _ in range(100000):
        s = rng.randrange(5000, len(ref[c]) - 5000)
        if all(s + n + 20000 <= a or b + 20000 <= s for cc, a, b, k in tracts if cc == c):
            break
    seq = mutate(element, 0.03) if kind == "rep" else (motif * n)[:n]
    ref[c][s:s + n] = list(seq)
    tracts.append((c, s, s + n, kind))
ref = {c: "".join(s) for c, s in ref.items()}
write_fa(d + "/ref.fa", order, ref)

bins = [(50, 299, 11), (300, 1999, 8), (2000, 9999, 6), (10000, 50000, 3)]
plan = []
for kind in ("DEL", "DUP", "INV"):
    for lo, hi, n in bins:
        for i in range(n):
            size = int(round(lo + (hi - lo) * (i + rng.random()) / n))
            plan.append([kind, size, len(plan) % 4 == 3])
for i in range(15):
    plan.append(["INS", rng.randrange(50, 401), len(plan) % 4 == 3])
# A sixth of the events start in a repeat copy or a tract (the largest
# first elsewhere, so that they find room).
in_repeat = set(rng.sample(range(len(plan)), len(plan) // 6))
events = []
order_idx = sorted(range(len(plan)), key=lambda k: -plan[k][1])
free_tracts = list(tracts)
rng.shuffle(free_tracts)
for k in order_idx:
    kind, size, sub = plan[k]
    span = 1 if kind == "INS" else size
    placed = False
    if k in in_repeat:
        for t in list(free_tracts):
            c, a, b, tk = t
            s = rng.randrange(a + 10, b - 10)
            if free(c, s, s + span):
                free_tracts.remove(t)
                placed = True
                break
    if not placed:
        for _ in range(200000):
            c = rng.choice(order) if rng.random() < 0.35 else "chrA"
            s = rng.randrange(gap, len(ref[c]) - gap - span)
            if free(c, s, s + span):
                placed = True
                break
    if not placed:
        sys.exit("no room for %s %d" % (kind, size))
    taken[c].append((s, s + span))
    rep = any(cc == c and (a <= s < b or a <= s + span < b) for cc, a, b, tk in tracts)
    events.append([kind, c, s, size, sub, rep])
tra = {}
for c in order:
    for _ in range(100000):
        p = rng.randrange(gap, len(ref[c]) - gap)
        if free(c, p, p + 1):
            break
    taken[c].append((p, p + 1))
    tra[c] = p
events.sort(key=lambda e: (order.index(e[1]), e[2]))
for i, e in enumerate(events):
    e.append("%s%d" % (e[0].lower(), i))
inserts = {e[6]: "".join(rng.choice("ACGT") for _ in range(e[3])) for e in events if e[0] == "INS"}

def derived(with_subclonal):
    alt = {}
    for c in order:
        seq = ref[c]
        shift = 0
        for kind, cc, s, size, sub, rep, name in sorted((e for e in events if e[1] == c), key=lambda e: -e[2]):
            if sub and not with_subclonal:
                continue
            if kind == "DEL":
                seq, delta = seq[:s] + seq[s + size:], -size
            elif kind == "DUP":
                seq, delta = seq[:s + size] + seq[s:s + size] + seq[s + size:], size
            elif kind == "INV":
                seq, delta = seq[:s] + rc(seq[s:s + size]) + seq[s + size:], 0
            else:
                seq, delta = seq[:s] + inserts[name] + seq[s:], size
            if s < tra[c]:
                shift += delta
        alt[c] = (seq, tra[c] + shift)
    (a_seq, a_p), (b_seq, b_p) = alt["chrA"], alt["chrB"]
    return {"derA": a_seq[:a_p] + b_seq[b_p:], "derB": b_seq[:b_p] + a_seq[a_p:]}

write_fa(d + "/all.fa", ["derA", "derB"], derived(True))
write_fa(d + "/clonal.fa", ["derA", "derB"], derived(False))

with open(d + "/truth.vcf", "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for c in order:
        f.write("##contig=<ID=%s,length=%d>\n" % (c, len(ref[c])))
    f.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type of structural variant">\n')
    f.write('##INFO=<ID=END,Number=1,Type=Integer,Description="Last reference base of the variant">\n')
    f.write('##INFO=<ID=SVLEN,Number=1,Type=Integer,Description="Length of the variant">\n')
    f.write('##INFO=<ID=MATEID,Number=1,Type=String,Description="Breakend mate">\n')
    f.write('##INFO=<ID=AF,Number=1,Type=Float,Description="Allele fraction in the tumor">\n')
    f.write('##INFO=<ID=REPEAT,Number=0,Type=Flag,Description="A breakpoint in repeat or low-complexity sequence">\n')
    f.write('##ALT=<ID=DEL,Description="Deletion">\n##ALT=<ID=DUP,Description="Tandem duplication">\n')
    f.write('##ALT=<ID=INV,Description="Inversion">\n##ALT=<ID=INS,Description="Insertion">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    recs = []
    for kind, c, s, size, sub, rep, name in events:
        extra = ";AF=%s%s" % ("0.25" if sub else "0.5", ";REPEAT" if rep else "")
        if kind == "INS":
            recs.append((c, s, name, ref[c][s - 1], "<INS>", "SVTYPE=INS;END=%d;SVLEN=%d%s" % (s, size, extra)))
        else:
            svlen = -size if kind == "DEL" else size
            recs.append((c, s, name, ref[c][s - 1], "<%s>" % kind,
                         "SVTYPE=%s;END=%d;SVLEN=%d%s" % (kind, s + size, svlen, extra)))
    pa, pb = tra["chrA"], tra["chrB"]
    recs.append(("chrA", pa, "tra_1", ref["chrA"][pa - 1], "%s[chrB:%d[" % (ref["chrA"][pa - 1], pb + 1),
                 "SVTYPE=BND;MATEID=tra_2;AF=0.5"))
    recs.append(("chrB", pb + 1, "tra_2", ref["chrB"][pb], "]chrA:%d]%s" % (pa, ref["chrB"][pb]),
                 "SVTYPE=BND;MATEID=tra_1;AF=0.5"))
    recs.sort(key=lambda r: (order.index(r[0]), r[1]))
    for r in recs:
        f.write("%s\t%d\t%s\t%s\t%s\t.\tPASS\t%s\n" % r)
EOF
rm -f "$dir/base.fa"
samtools faidx "$dir/ref.fa"
bwa index "$dir/ref.fa" 2>/dev/null
rm -f "$dir"/t_?.fq "$dir"/n_?.fq
quarter=$(python3 -c "print($tcov / 4)")
half=$(python3 -c "print($tcov / 2)")
simulate_reads "$dir/all.fa" "$quarter" 8801 tS_ "$dir/t"
simulate_reads "$dir/clonal.fa" "$quarter" 8802 tC_ "$dir/t"
simulate_reads "$dir/ref.fa" "$half" 8803 tR_ "$dir/t"
simulate_reads "$dir/ref.fa" "$ncov" 8804 n_ "$dir/n"
align_pair "$threads"
rm -f "$dir"/t_?.fq "$dir"/n_?.fq "$dir/all.fa" "$dir/clonal.fa"
bgzip -f "$dir/truth.vcf"
tabix -f -p vcf "$dir/truth.vcf.gz"
echo "$key" > "$dir/key"
