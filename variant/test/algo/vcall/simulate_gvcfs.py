#!/usr/bin/env python3
"""Simulated single-sample gVCFs for the joint-genotyping tests.

simulate DIR [SEED [SAMPLES [LENGTH]]]: a random reference (DIR/ref.fa), population sites with
SNPs, insertions and deletions (multi-allelic sites, deletions over other
samples' SNPs, deletions across the 20000-base piece ends), four diploid
samples' calls with genotype likelihoods that favour the true genotype, and
one gVCF per sample in the style of a haplotype caller (variant records with
<NON_REF>, reference blocks of random length with MIN_DP; a block restarts
one base after every variant).  Writes DIR/s0.g.vcf.gz ... with .tbi
indexes (bgzip, tabix) and DIR/calls.json.

compare DIR JOINT.vcf(.gz): each sample's genotype in the joint VCF against
its single-sample call at every joint site: the call starting there, else
the first record covering the site (a deletion begun earlier stands as "*"),
else the reference.  Prints "sites N pairs P agree A mismatches M missing
K" and the first mismatches.
"""
import gzip
import json
import random
import subprocess
import sys

CONTIGS = [("chr1", 100000), ("chr2", 45000)]
SAMPLES = 4
BASES = "ACGT"


def write_reference(path, rng):
    seqs = {}
    with open(path, "w") as f:
        for name, length in CONTIGS:
            s = "".join(rng.choice(BASES) for _ in range(length))
            seqs[name] = s
            f.write(">%s\n" % name)
            for i in range(0, length, 60):
                f.write(s[i:i + 60] + "\n")
    subprocess.check_call(["samtools", "faidx", path])
    return seqs


def other_base(b, rng):
    return rng.choice([x for x in BASES if x != b])


def make_allele(seq, p, kind, rng):
    if kind == "snp":
        return seq[p], other_base(seq[p], rng)
    if kind == "del":
        d = rng.randint(1, 6)
        return seq[p:p + d + 1], seq[p]
    ins = "".join(rng.choice(BASES) for _ in range(rng.randint(1, 4)))
    return seq[p], seq[p] + ins


def simulate_calls(seqs, rng):
    """calls[sample][contig] = sorted list of (pos, ref, [alts], (a, b))."""
    calls = [{name: [] for name, _ in CONTIGS} for _ in range(SAMPLES)]
    busy = [{name: set() for name, _ in CONTIGS} for _ in range(SAMPLES)]

    def add(s, contig, p, ref, alts, gt):
        span = range(p, p + max(len(ref), 1) + 1)
        if any(x in busy[s][contig] for x in span):
            return False
        busy[s][contig].update(span)
        calls[s][contig].append((p, ref, alts, gt))
        return True

    for contig, length in CONTIGS:
        seq = seqs[contig]
        # Forced cases: deletions across piece ends with other samples'
        # SNPs inside them, a multi-allelic site, nested deletions.
        for end in range(20000, length, 20000):
            p = end - 3
            ref = seq[p:p + 7]
            add(0, contig, p, ref, [seq[p]], (0, 1))
            q = p + 4
            add(1, contig, q, seq[q], [other_base(seq[q], rng)], (0, 1))
            r = p + 2
            add(2, contig, r, seq[r:r + 4], [seq[r]], (1, 1))
            add(3, contig, end + 1, seq[end + 1], [other_base(seq[end + 1], rng)], (1, 1))
        p = 5000
        a1, a2 = rng.sample([x for x in BASES if x != seq[p]], 2)
        add(0, contig, p, seq[p], [a1], (0, 1))
        add(1, contig, p, seq[p], [a2], (0, 1))
        add(2, contig, p, seq[p], [a1, a2], (1, 2))
        add(3, contig, p - 2, seq[p - 2:p + 3], [seq[p - 2]], (0, 1))
        p = 100
        while p < length - 200:
            p += rng.randint(30, 180)
            kind = rng.choice(["snp", "snp", "snp", "del", "ins"])
            ref, alt = make_allele(seq, p, kind, rng)
            alleles = [alt]
            if rng.random() < 0.15:
                ref2, alt2 = make_allele(seq, p, kind, rng)
                if ref2 == ref and alt2 != alt:
                    alleles.append(alt2)
            carriers = 0
            for s in range(SAMPLES):
                r = rng.random()
                if r < 0.45:
                    continue
                if len(alleles) == 2 and r > 0.9:
                    gt = (1, 2)
                elif r > 0.8:
                    gt = (1, 1)
                else:
                    gt = (0, 1)
                used = sorted(set(x for x in gt if x > 0))
                alts = [alleles[x - 1] for x in used]
                gt = tuple(used.index(x) + 1 if x > 0 else 0 for x in gt)
                if add(s, contig, p, ref, alts, gt):
                    carriers += 1
            # A deletion of one sample over another's SNP a base later.
            if kind == "snp" and rng.random() < 0.1:
                s = rng.randrange(SAMPLES)
                q = p - 1
                add(s, contig, q, seq[q:q + 4], [seq[q]], (0, 1))
    for s in range(SAMPLES):
        for contig in calls[s]:
            calls[s][contig].sort()
    return calls


def genotypes(n_alleles):
    out = []
    for b in range(n_alleles):
        for a in range(b + 1):
            out.append((a, b))
    return out


def pls_for(truth, n_alleles, rng, nonref):
    scale = rng.randint(150, 400)
    pls = []
    for g in genotypes(n_alleles):
        t = sorted(truth)
        u = sorted(g)
        same = sum(min(t.count(x), u.count(x)) for x in set(t + u))
        pl = (2 - same) * scale + rng.randint(0, 9)
        if nonref in g:
            pl += 30
        if sorted(g) == t:
            pl = 0
        pls.append(pl)
    return pls


HEADER = """##fileformat=VCFv4.2
##ALT=<ID=NON_REF,Description="Represents any possible alternative allele at this location">
##FILTER=<ID=LowQual,Description="Low quality">
##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">
##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Read depth">
##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description="Minimum DP observed within the GVCF block">
##FORMAT=<ID=PL,Number=G,Type=Integer,Description="Phred-scaled genotype likelihoods">
##FORMAT=<ID=SB,Number=4,Type=Integer,Description="Strand bias counts">
##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)
##GVCFBlock20-99=minGQ=20(inclusive),maxGQ=99(exclusive)
##GVCFBlock99-2147483647=minGQ=99(inclusive),maxGQ=2147483647(exclusive)
##INFO=<ID=BaseQRankSum,Number=1,Type=Float,Description="Rank sum of base qualities">
##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">
##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">
"""


def write_gvcf(path, sample, seqs, calls, rng):
    lines = [HEADER]
    for name, length in CONTIGS:
        lines.append("##contig=<ID=%s,length=%d>\n" % (name, length))
    lines.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t%s\n" % sample)
    for name, length in CONTIGS:
        seq = seqs[name]
        p = 0
        span_end = 0
        for (pos, ref, alts, gt) in calls[name] + [(length, None, None, None)]:
            while p < pos:
                # No block starts inside the span of the sample's last
                # variant but right after its first base.
                e = min(pos, max(p + rng.randint(1, 400), span_end))
                dp = rng.randint(20, 40)
                g = rng.randint(30, 99)
                lines.append("%s\t%d\t.\t%s\t<NON_REF>\t.\t.\tEND=%d\tGT:DP:GQ:MIN_DP:PL\t0/0:%d:%d:%d:0,%d,%d\n"
                             % (name, p + 1, seq[p], e, dp, g, dp, g, g * 10))
                p = e
            if ref is None:
                break
            n = len(alts) + 2
            pls = pls_for(gt, n, rng, n - 1)
            dp = rng.randint(20, 40)
            ad = [0] * n
            for x in gt:
                ad[x] += dp // 2
            gq = min(99, sorted(pls)[1])
            info = "BaseQRankSum=%.3f;DP=%d" % (rng.uniform(-2, 2), dp)
            lines.append("%s\t%d\t.\t%s\t%s,<NON_REF>\t%.2f\t.\t%s\tGT:AD:DP:GQ:PL:SB\t%d/%d:%s:%d:%d:%s:%d,%d,%d,%d\n"
                         % (name, pos + 1, ref, ",".join(alts), 50.0 + pls[0], info, gt[0], gt[1],
                            ",".join(map(str, ad)), dp, gq, ",".join(map(str, pls)), 5, 5, 6, 4))
            p = pos + 1
            span_end = pos + len(ref)
    with open(path, "w") as f:
        f.write("".join(lines))
    subprocess.check_call(["bgzip", "-f", path])
    subprocess.check_call(["tabix", "-f", "-p", "vcf", path + ".gz"])


def simulate(d, seed):
    rng = random.Random(seed)
    seqs = write_reference(d + "/ref.fa", rng)
    calls = simulate_calls(seqs, rng)
    for s in range(SAMPLES):
        write_gvcf("%s/s%d.g.vcf" % (d, s), "S%d" % s, seqs, calls[s], rng)
    with open(d + "/calls.json", "w") as f:
        json.dump(calls, f)


def norm(pos, ref, alt):
    while len(ref) > 1 and len(alt) > 1 and ref[-1] == alt[-1]:
        ref, alt = ref[:-1], alt[:-1]
    while len(ref) > 1 and len(alt) > 1 and ref[0] == alt[0]:
        ref, alt, pos = ref[1:], alt[1:], pos + 1
    return "%d:%s>%s" % (pos, ref, alt)


def expected(calls, contig, pos):
    """The allele keys of a sample's single-sample call at pos, or None."""
    covering = None
    for (p, ref, alts, gt) in calls[contig]:
        if p == pos:
            return sorted("REF" if x == 0 else norm(p, ref, alts[x - 1]) for x in gt)
        if pos == p + 1:
            return ["REF", "REF"]  # a reference block starts there
        if p < pos < p + len(ref) and covering is None:
            covering = sorted("REF" if x == 0 or len(alts[x - 1]) >= len(ref) else "*" for x in gt)
    return covering if covering is not None else ["REF", "REF"]


def compare(d, joint):
    calls = json.load(open(d + "/calls.json"))
    opener = gzip.open if joint.endswith(".gz") else open
    samples = []
    sites = pairs = agree = missing = 0
    shown = []
    with opener(joint, "rt") as f:
        for line in f:
            if line.startswith("##"):
                continue
            cols = line.rstrip("\n").split("\t")
            if line.startswith("#"):
                samples = cols[9:]
                continue
            sites += 1
            contig, pos, ref, alts = cols[0], int(cols[1]) - 1, cols[3], cols[4].split(",")
            keys = cols[8].split(":")
            gi = keys.index("GT")
            for k, name in enumerate(samples):
                s = int(name[1:])
                gt = cols[9 + k].split(":")[gi]
                pairs += 1
                if "." in gt:
                    missing += 1
                    got = None
                else:
                    got = []
                    for x in gt.replace("|", "/").split("/"):
                        x = int(x)
                        if x == 0:
                            got.append("REF")
                        elif alts[x - 1] == "*":
                            got.append("*")
                        else:
                            got.append(norm(pos, ref, alts[x - 1]))
                    got.sort()
                want = expected(calls[s], contig, pos)
                if got == want:
                    agree += 1
                elif len(shown) < 10:
                    shown.append("%s:%d %s got %s want %s" % (contig, pos + 1, name, got, want))
    print("sites %d pairs %d agree %d mismatches %d missing %d" % (sites, pairs, agree, pairs - agree, missing))
    for s in shown:
        print(s)


def starts(d):
    """The variant positions of all samples, one "contig pos" per line."""
    calls = json.load(open(d + "/calls.json"))
    out = set()
    for c in calls:
        for contig, lst in c.items():
            for (p, ref, alts, gt) in lst:
                out.add((contig, p + 1))
    for contig, p in sorted(out):
        print("%s\t%d" % (contig, p))


if __name__ == "__main__":
    if sys.argv[1] == "simulate":
        if len(sys.argv) > 4:
            SAMPLES = max(4, int(sys.argv[4]))
        if len(sys.argv) > 5:
            CONTIGS[:] = [("chr1", int(sys.argv[5]))]
        simulate(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 7)
    elif sys.argv[1] == "compare":
        compare(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "starts":
        starts(sys.argv[2])
