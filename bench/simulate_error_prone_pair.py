"""Two diploid samples on one reference, sequenced with the faults that make
a germline caller call false variants, for the germline model benchmark.

  simulate_error_prone_pair.py DIR MB COVERAGE SAMPLE...

The reference (MB megabases, three contigs) holds homopolymers up to 20
bases, short tandem repeats and paralogous segments (copies of other parts
of the genome, 1-4 % diverged).  Each SAMPLE gets its own random SNPs and
indels (a third of the indels change the length of a homopolymer or tandem
repeat; a third of all variants homozygous) and its own unplaced paralogs:
diverged copies of reference segments that the sample carries but the
reference lacks, so their reads pile onto the original.  Reads (2x150,
COVERAGE over both haplotypes) carry
  - base qualities that fall along the read, a fifth of the reads poor,
    with substitution errors at the rate the quality states;
  - strand-specific errors: the base after GGCGG (as sequenced) is misread
    in 30 % of the reads;
  - homopolymer slippage: a run of 7 or more bases loses or gains one base
    in 2.5 % of the reads per base over 6 (at most 30 %).
Writes DIR/ref.fa, and per sample DIR/SAMPLE.truth.vcf (GT phased) and
DIR/SAMPLE_1.fq, DIR/SAMPLE_2.fq.  The same arguments give the same files.
"""
import bisect
import math
import random
import sys

d, mb, cov = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
samples = sys.argv[4:]
BASES = "ACGT"
COMP = str.maketrans("ACGTN", "TGCAN")


def revcomp(s):
    return s.translate(COMP)[::-1]


def mutate(rng, seq, rate):
    """A diverged copy: substitutions and one-base indels at `rate`."""
    out = []
    for b in seq:
        r = rng.random()
        if r < rate * 0.85:
            out.append(rng.choice([c for c in BASES if c != b]))
        elif r < rate * 0.92:
            continue
        elif r < rate:
            out.append(b + rng.choice(BASES))
        else:
            out.append(b)
    return "".join(out)


def make_reference(rng):
    contigs = [("chr1", int(mb * 0.5e6)), ("chr2", int(mb * 0.3e6)), ("chr3", int(mb * 0.2e6))]
    ref, repeats = [], {}
    for name, n in contigs:
        s, reps = [], []
        while len(s) < n:
            r = rng.random()
            if r < 0.003:
                c = rng.choice([6, 7, 8, 9, 10, 11, 12, 14, 16, 20])
                reps.append((len(s), 1, c))
                s.extend(rng.choice(BASES) * c)
            elif r < 0.006:
                unit = "".join(rng.choice(BASES) for _ in range(rng.randint(2, 4)))
                if len(set(unit)) == 1:
                    continue
                c = rng.randint(3, 12)
                reps.append((len(s), len(unit), c))
                s.extend(unit * c)
            else:
                s.append(rng.choice(BASES))
        ref.append([name, "".join(s[:n])])
        repeats[name] = [x for x in reps if x[0] + x[1] * x[2] <= n]
    # Paralogous segments: copies of other parts of the genome, diverged.
    for _ in range(int(mb * 20)):
        src = rng.randrange(len(ref))
        dst = rng.randrange(len(ref))
        length = rng.randint(1000, 4000)
        if len(ref[src][1]) < 3 * length or len(ref[dst][1]) < 3 * length:
            continue
        a = rng.randint(length, len(ref[src][1]) - 2 * length)
        copy = mutate(rng, ref[src][1][a:a + length], rng.uniform(0.01, 0.04))[:length]
        b = rng.randint(length, len(ref[dst][1]) - 2 * length)
        seq = ref[dst][1]
        ref[dst][1] = seq[:b] + copy + seq[b + len(copy):]
        repeats[ref[dst][0]] = [x for x in repeats[ref[dst][0]] if x[0] + x[1] * x[2] <= b or x[0] >= b + len(copy)]
    return [(n, s) for n, s in ref], repeats


def write_fa(path, seqs):
    with open(path, "w") as f:
        for name, seq in seqs:
            f.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + "\n")


def make_sample(rng, ref, repeats):
    """Two haplotypes per contig, the truth, and the unplaced paralogs."""
    haps, truth = [[], []], []
    for name, seq in ref:
        reps = repeats[name]
        h = [[], []]
        last, p = 0, 300
        while True:
            p += rng.randint(100, 1900)
            if p >= len(seq) - 300:
                break
            if p < last + 30:
                continue
            kind = rng.random()
            zyg = rng.random()
            on = [True, True] if zyg < 1 / 3 else ([True, False] if zyg < 2 / 3 else [False, True])
            if kind < 0.06:
                k = bisect.bisect_left(reps, (p,))
                if k >= len(reps):
                    continue
                start, u, c = reps[k]
                if start - 1 < last + 30 or start + u * c > len(seq) - 300:
                    continue
                q = start - 1
                unit = seq[start:start + u]
                n = min(rng.randint(1, 2), c - 1)
                if rng.random() < 0.5:
                    refal, altal = seq[q], seq[q] + unit * n
                else:
                    refal, altal = seq[q:q + 1 + u * n], seq[q]
                p = q
            elif kind < 0.88:
                refal = seq[p]
                altal = rng.choice([b for b in BASES if b != refal])
            else:
                n = rng.choice([1, 1, 1, 2, 2, 3, 4, 6, 8, 12])
                if rng.random() < 0.5:
                    refal = seq[p]
                    altal = refal + "".join(rng.choice(BASES) for _ in range(n))
                else:
                    refal, altal = seq[p:p + n + 1], seq[p]
            for k in range(2):
                h[k].append(seq[last:p])
                h[k].append(altal if on[k] else refal)
            last = p + len(refal)
            gt = "1|1" if all(on) else ("1|0" if on[0] else "0|1")
            truth.append((name, p + 1, refal, altal, gt))
        for k in range(2):
            h[k].append(seq[last:])
            haps[k].append("".join(h[k]))
    # Unplaced paralogs: on one haplotype, a diverged copy of a reference
    # segment that the reference does not have.
    for _ in range(int(mb * 6)):
        name, seq = ref[rng.randrange(len(ref))]
        length = rng.randint(1500, 5000)
        a = rng.randint(1000, len(seq) - length - 1000)
        haps[rng.randrange(2)].append(mutate(rng, seq[a:a + length], rng.uniform(0.005, 0.02)))
    return haps, truth


def qualities(rng, poor):
    """One read's base qualities: falling along the read."""
    q = []
    for i in range(150):
        top = 37 - i * (0.06 if not poor else 0.17)
        v = int(rng.gauss(top, 3 if not poor else 6))
        if rng.random() < 0.004:
            v = 2
        q.append(max(2, min(40, v)))
    return q


PERR = [10 ** (-q / 10) for q in range(41)]


def sequence(rng, frag, profiles):
    """The read a sequencer gives for `frag` (as sequenced, 5' to 3')."""
    s = list(frag[:170])
    # Homopolymer slippage.
    i, n = 0, len(s)
    out = []
    while i < n:
        j = i
        while j < n and s[j] == s[i]:
            j += 1
        run = j - i
        if run >= 7 and rng.random() < min(0.3, 0.025 * (run - 6)):
            run += -1 if rng.random() < 0.7 else 1
        out.extend(s[i] * run)
        i = j
    s = out[:150]
    while len(s) < 150:
        s.append(rng.choice(BASES))
    # Strand-specific misreads after GGCGG.
    txt = "".join(s)
    k = txt.find("GGCGG")
    while 0 <= k < 144:
        if rng.random() < 0.3:
            s[k + 5] = rng.choice([b for b in BASES if b != s[k + 5]])
        k = txt.find("GGCGG", k + 1)
    q = profiles[rng.randrange(len(profiles))]
    pmax = max(PERR[v] for v in q)
    i = -1
    logp = math.log(1 - pmax)
    while True:
        i += int(math.log(1 - rng.random()) / logp) + 1
        if i >= 150:
            break
        if rng.random() < PERR[q[i]] / pmax:
            s[i] = rng.choice([b for b in BASES if b != s[i]])
    return "".join(s), "".join(chr(33 + v) for v in q)


rng = random.Random(1729)
ref, repeats = make_reference(rng)
write_fa(d + "/ref.fa", ref)
for si, sample in enumerate(samples):
    srng = random.Random(5000 + si)
    haps, truth = make_sample(srng, ref, repeats)
    with open("%s/%s.truth.vcf" % (d, sample), "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for name, seq in ref:
            f.write("##contig=<ID=%s,length=%d>\n" % (name, len(seq)))
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t%s\n" % sample)
        for name, p, r, a, gt in truth:
            f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n" % (name, p, r, a, gt))
    profiles = [qualities(srng, k % 5 == 0) for k in range(1000)]
    r1 = open("%s/%s_1.fq" % (d, sample), "w")
    r2 = open("%s/%s_2.fq" % (d, sample), "w")
    pair = 0
    for hap in haps:
        for seq in hap:
            n = int(len(seq) * cov / 2 / 300)
            for _ in range(n):
                f = max(200, min(600, int(srng.gauss(350, 40))))
                if len(seq) <= f:
                    continue
                a = srng.randrange(len(seq) - f)
                frag = seq[a:a + f]
                if srng.random() < 0.5:
                    frag = revcomp(frag)
                pair += 1
                s1, q1 = sequence(srng, frag, profiles)
                s2, q2 = sequence(srng, revcomp(frag), profiles)
                r1.write("@p%d/1\n%s\n+\n%s\n" % (pair, s1, q1))
                r2.write("@p%d/2\n%s\n+\n%s\n" % (pair, s2, q2))
    r1.close()
    r2.close()
