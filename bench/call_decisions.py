"""The decision on every call of a call set against its truth, written as the
two-sample truth VCF that DNAModelTrain labels with.

  call_decisions.py REF.fa TRUTH.vcf CALLS.vcf[.gz] > DECISIONS.vcf

Alleles are compared after left-alignment and trimming against the
reference.  For each call with one or two ALT alleles, one record at the
call's position with the call's REF and ALT: sample TRUTH holds the true
genotype written in the call's alleles ("0/0" when none of them is true),
sample QUERY holds BD "TP" when the call's genotype is the true one, else
"FP".  A call that the truth holds more than two copies for is left out.
"""
import gzip
import sys


def read_fasta(path):
    seqs, name, parts = {}, None, []
    for line in open(path):
        if line.startswith(">"):
            if name is not None:
                seqs[name] = "".join(parts)
            name, parts = line[1:].split()[0], []
        else:
            parts.append(line.strip())
    if name is not None:
        seqs[name] = "".join(parts)
    return seqs


def normalise(seq, pos, ref, alt):
    """Left-aligned, trimmed (pos 1-based)."""
    while True:
        if ref and alt and ref[-1] == alt[-1]:
            ref, alt = ref[:-1], alt[:-1]
        elif not ref or not alt:
            if pos <= 1:
                break
            pos -= 1
            b = seq[pos - 1]
            ref, alt = b + ref, b + alt
        else:
            break
    while len(ref) > 1 and len(alt) > 1 and ref[0] == alt[0]:
        ref, alt, pos = ref[1:], alt[1:], pos + 1
    return pos, ref, alt


def records(path):
    f = gzip.open(path, "rt") if path.endswith(".gz") else open(path)
    for line in f:
        if line.startswith("#"):
            continue
        yield line.rstrip("\n").split("\t")


ref = read_fasta(sys.argv[1])
truth = {}
for c in records(sys.argv[2]):
    gt = c[9].split(":")[0].replace("|", "/").split("/")
    alts = c[4].split(",")
    for k, a in enumerate(alts, 1):
        copies = sum(1 for g in gt if g == str(k))
        if copies:
            key = (c[0],) + normalise(ref[c[0]], int(c[1]), c[3], a)
            truth[key] = truth.get(key, 0) + copies

out = sys.stdout
out.write("##fileformat=VCFv4.2\n")
for name, seq in ref.items():
    out.write("##contig=<ID=%s,length=%d>\n" % (name, len(seq)))
out.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
out.write('##FORMAT=<ID=BD,Number=1,Type=String,Description="Decision for the call">\n')
out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTRUTH\tQUERY\n")
for c in records(sys.argv[3]):
    alts = c[4].split(",")
    if not 1 <= len(alts) <= 2 or any(a in (".", "*") or "<" in a or "[" in a or "]" in a or "." in a
                                      for a in alts):
        continue
    copies = [truth.get((c[0],) + normalise(ref[c[0]], int(c[1]), c[3], a), 0) for a in alts]
    if sum(copies) > 2:
        continue
    true_gt = ["0"] * (2 - sum(copies))
    for k, n in enumerate(copies, 1):
        true_gt += [str(k)] * n
    keys = c[8].split(":")
    values = c[9].split(":")
    call_gt = values[keys.index("GT")] if "GT" in keys else "."
    call = sorted(call_gt.replace("|", "/").split("/"))
    decision = "TP" if call == sorted(true_gt) else "FP"
    out.write("%s\t%s\t.\t%s\t%s\t.\t.\t.\tGT:BD\t%s:.\t.:%s\n" %
              (c[0], c[1], c[3], c[4], "/".join(sorted(true_gt)), decision))
