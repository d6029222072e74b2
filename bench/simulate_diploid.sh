# Shared by the accuracy scripts: a random diploid genome with known
# germline variants.  A random genome of MB megabases (three contigs, with
# homopolymer and short tandem repeat stretches) gets random SNPs and small
# indels (1 to 10 bases, about one per kilobase), a third of them
# homozygous, applied to two haplotypes.  Writes DIR/ref.fa, DIR/hapA.fa,
# DIR/hapB.fa and the truth DIR/truth.vcf (GT phased as the haplotypes).
# The same MB gives the same genome.
#   simulate_diploid_genome DIR MB
simulate_diploid_genome() {
python3 - "$1" "$2" <<'EOF'
import random, sys
d, mb = sys.argv[1], float(sys.argv[2])
rng = random.Random(36)
contigs = [("chr1", int(mb * 0.5e6)), ("chr2", int(mb * 0.3e6)), ("chr3", int(mb * 0.2e6))]

def genome(n):
    s = []
    while len(s) < n:
        r = rng.random()
        if r < 0.002:            # homopolymer
            s.extend(rng.choice("ACGT") * rng.randint(6, 14))
        elif r < 0.004:          # short tandem repeat
            unit = "".join(rng.choice("ACGT") for _ in range(rng.randint(2, 4)))
            s.extend(unit * rng.randint(3, 8))
        else:
            s.append(rng.choice("ACGT"))
    return "".join(s[:n])

def write_fa(path, seqs):
    with open(path, "w") as f:
        for name, seq in seqs:
            f.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + "\n")

ref = [(name, genome(n)) for name, n in contigs]
write_fa(d + "/ref.fa", ref)
haps = [[], []]
truth = []
for name, seq in ref:
    h = [[], []]
    pos = 0
    events = []
    p = 500
    while p < len(seq) - 500:
        p += rng.randint(150, 1800)      # about one event per kilobase
        if p >= len(seq) - 500:
            break
        events.append(p)
    last = 0
    for p in events:
        if p < last + 20:
            continue
        kind = rng.random()
        zyg = rng.random()
        on = [True, True] if zyg < 1 / 3 else ([True, False] if zyg < 2 / 3 else [False, True])
        r = seq[p]
        if kind < 0.85:
            alt = rng.choice([b for b in "ACGT" if b != r])
            refal, altal, span = r, alt, 1
        elif kind < 0.93:
            n = rng.choice([1, 1, 1, 2, 2, 3, 4, 5, 7, 10])
            ins = "".join(rng.choice("ACGT") for _ in range(n))
            refal, altal, span = r, r + ins, 1
        else:
            n = rng.choice([1, 1, 1, 2, 2, 3, 4, 5, 7, 10])
            refal, altal, span = seq[p:p + n + 1], r, n + 1
        for k in range(2):
            h[k].append(seq[last:p])
            h[k].append(altal if on[k] else refal)
        last = p + span
        gt = "1|1" if all(on) else ("1|0" if on[0] else "0|1")
        truth.append((name, p + 1, refal, altal, gt))
    for k in range(2):
        h[k].append(seq[last:])
        haps[k].append((name, "".join(h[k])))
write_fa(d + "/hapA.fa", haps[0])
write_fa(d + "/hapB.fa", haps[1])
with open(d + "/truth.vcf", "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for name, seq in ref:
        f.write("##contig=<ID=%s,length=%d>\n" % (name, len(seq)))
    f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTRUTH\n")
    for name, p, r, a, gt in truth:
        f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n" % (name, p, r, a, gt))
EOF
}
