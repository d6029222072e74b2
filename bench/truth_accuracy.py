"""SNP and indel precision, recall and F1 of call sets against a truth set.

  truth_accuracy.py TRUTH.norm.tsv NAME=CALLS.norm.tsv ...

Each file holds "CHROM POS REF ALT QUAL GT" lines of a call set normalised
with bcftools norm (left-aligned, multi-allelic records split); calls are
matched by CHROM, POS, REF and ALT, and only calls with a non-reference
genotype count.  Prints one line per caller and type, then the genotype
agreement of the first caller with each other one on the sites both call.
"""
import sys


def load(path, called):
    sites = {}
    for line in open(path):
        chrom, pos, ref, alt, qual, gt = line.rstrip("\n").split("\t")
        if alt in (".", "*") or alt.startswith("<"):
            continue
        alleles = gt.replace("|", "/").split("/")
        if called and not any(a not in ("0", ".") for a in alleles):
            continue
        kind = "SNP" if len(ref) == 1 and len(alt) == 1 else "INDEL"
        g = "/".join(sorted(a for a in alleles))
        sites[(chrom, int(pos), ref, alt)] = (kind, g)
    return sites


truth = load(sys.argv[1], False)
calls = {}
for arg in sys.argv[2:]:
    name, path = arg.split("=", 1)
    calls[name] = load(path, True)
print("caller\ttype\tTP\tFP\tFN\tprecision\trecall\tF1")
for c, s in calls.items():
    for kind in ("SNP", "INDEL"):
        t = {k for k, v in truth.items() if v[0] == kind}
        q = {k for k, v in s.items() if v[0] == kind}
        tp, fp, fn = len(t & q), len(q - t), len(t - q)
        p = tp / (tp + fp) if tp + fp else 0.0
        r = tp / (tp + fn) if tp + fn else 0.0
        f = 2 * p * r / (p + r) if p + r else 0.0
        print("%s\t%s\t%d\t%d\t%d\t%.4f\t%.4f\t%.4f" % (c, kind, tp, fp, fn, p, r, f))
names = list(calls)
for other in names[1:]:
    a, b = calls[names[0]], calls[other]
    for kind in ("SNP", "INDEL"):
        common = [k for k in a if k in b and a[k][0] == kind]
        same = sum(1 for k in common if a[k][1] == b[k][1])
        print("genotype agreement %s/%s %s\t%d of %d\t%.4f" %
              (names[0], other, kind, same, len(common), same / len(common) if common else 0.0))
