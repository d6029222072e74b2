# Shared by the accuracy scripts: a random diploid genome with known
# germline variants.  A random genome of MB megabases (three contigs, with
# homopolymer and short tandem repeat stretches) gets random SNPs and small
# indels (1 to 10 bases, about one per kilobase), a third of them
# homozygous, applied to two haplotypes.  Writes DIR/ref.fa, DIR/hapA.fa,
# DIR/hapB.fa and the truth DIR/truth.vcf (GT phased as the haplotypes).
# The same MB gives the same genome.  With the third argument "long" a
# tenth of the events instead add or remove one to three units of a
# homopolymer or tandem repeat stretch, and indels reach 50 bases.
#   simulate_diploid_genome DIR MB [long]
simulate_diploid_genome() {
python3 - "$1" "$2" "${3:-}" <<'EOF'
import bisect, random, sys
d, mb = sys.argv[1], float(sys.argv[2])
long_mode = sys.argv[3] == "long"
rng = random.Random(36)
repeats = {}  # contig: sorted (start, unit length, units)
contigs = [("chr1", int(mb * 0.5e6)), ("chr2", int(mb * 0.3e6)), ("chr3", int(mb * 0.2e6))]

def genome(n, reps):
    s = []
    while len(s) < n:
        r = rng.random()
        if r < 0.002:            # homopolymer
            c = rng.randint(6, 14)
            reps.append((len(s), 1, c))
            s.extend(rng.choice("ACGT") * c)
        elif r < 0.004:          # short tandem repeat
            unit = "".join(rng.choice("ACGT") for _ in range(rng.randint(2, 4)))
            c = rng.randint(3, 8)
            reps.append((len(s), len(unit), c))
            s.extend(unit * c)
        else:
            s.append(rng.choice("ACGT"))
    return "".join(s[:n])

def write_fa(path, seqs):
    with open(path, "w") as f:
        for name, seq in seqs:
            f.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + "\n")

ref = []
for name, n in contigs:
    repeats[name] = []
    ref.append((name, genome(n, repeats[name])))
sizes = [1, 1, 1, 2, 2, 3, 4, 5, 7, 10]
snp_t, ins_t = 0.85, 0.93
if long_mode:
    sizes += [15, 20, 30, 40, 50]
    snp_t, ins_t = 0.75, 0.825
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
        reps = repeats[name]
        k = bisect.bisect_left(reps, (p + 1,))
        if long_mode and kind >= 0.9 and k < len(reps) and reps[k][0] + reps[k][1] * reps[k][2] < len(seq) - 500:
            # One to three units more or fewer in the next repeat stretch,
            # anchored on the base before it.
            start, u, c = reps[k]
            p = start - 1
            if p < last + 20:
                continue
            r = seq[p]
            unit = seq[start:start + u]
            n = min(rng.randint(1, 3), c - 1)
            if rng.random() < 0.5:
                refal, altal, span = r, r + unit * n, 1
            else:
                refal, altal, span = seq[p:p + 1 + u * n], r, 1 + u * n
        elif long_mode and kind >= 0.9:
            continue
        elif kind < snp_t:
            alt = rng.choice([b for b in "ACGT" if b != r])
            refal, altal, span = r, alt, 1
        elif kind < ins_t:
            n = rng.choice(sizes)
            ins = "".join(rng.choice("ACGT") for _ in range(n))
            refal, altal, span = r, r + ins, 1
        else:
            n = rng.choice(sizes)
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
