#!/usr/bin/env python3
"""How many true variants an assembled haplotype of a scored region carries.

usage: haplotype_truth_check.py REF.fa HAPLOTYPES.bam TRUTH.vcf.gz WORKDIR

The haplotype BAM holds, per scored region, one record per assembled
haplotype (tag ZH, no tag ZR) with the haplotype's bases and its alignment
to the reference.  Every haplotype's differences from the reference are
written as VCF records, both sides are normalised by bcftools (left-aligned,
split), and a true variant counts as found when some haplotype has exactly
it.  Prints "found <n> of <total>" and, one per line, the variants missed.
"""
import os
import re
import subprocess
import sys


def fasta(path):
    seqs, name, parts = {}, None, []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                if name is not None:
                    seqs[name] = "".join(parts)
                name, parts = line[1:].split()[0], []
            else:
                parts.append(line.upper())
    if name is not None:
        seqs[name] = "".join(parts)
    return seqs


def haplotype_events(ref, bam):
    out = subprocess.run(["samtools", "view", bam], check=True, capture_output=True, text=True).stdout
    events = set()
    for line in out.splitlines():
        f = line.split("\t")
        tags = f[11:]
        if not any(t.startswith("ZH:") for t in tags) or any(t.startswith("ZR:") for t in tags):
            continue
        chrom, pos, cigar, seq = f[2], int(f[3]) - 1, f[5], f[9].upper()
        r, q = pos, 0
        contig = ref[chrom]
        for n, op in re.findall(r"(\d+)([MIDNSHP=X])", cigar):
            n = int(n)
            if op in "M=X":
                for k in range(n):
                    if seq[q + k] != contig[r + k]:
                        events.add((chrom, r + k + 1, contig[r + k], seq[q + k]))
                r += n
                q += n
            elif op == "I":
                if r > 0:
                    events.add((chrom, r, contig[r - 1], contig[r - 1] + seq[q:q + n]))
                q += n
            elif op in "DN":
                if r > 0:
                    events.add((chrom, r, contig[r - 1:r + n], contig[r - 1]))
                r += n
            elif op == "S":
                q += n
    return events


def normalised(vcf, ref_path):
    out = subprocess.run("bcftools norm -m - -f %s %s 2>/dev/null | bcftools query -f '%%CHROM\\t%%POS\\t%%REF\\t%%ALT\\n'"
                         % (ref_path, vcf), shell=True, check=True, capture_output=True, text=True).stdout
    return set(tuple(l.split("\t")[:2]) + tuple(l.split("\t")[2:4]) for l in out.splitlines())


def main():
    ref_path, bam, truth, work = sys.argv[1:5]
    ref = fasta(ref_path)
    events = haplotype_events(ref, bam)
    hap_vcf = os.path.join(work, "haplotype_events.vcf")
    with open(hap_vcf, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for name, seq in ref.items():
            f.write("##contig=<ID=%s,length=%d>\n" % (name, len(seq)))
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        order = {name: i for i, name in enumerate(ref)}
        for chrom, pos, r, a in sorted(events, key=lambda e: (order[e[0]], e[1], e[2], e[3])):
            f.write("%s\t%d\t.\t%s\t%s\t.\t.\t.\n" % (chrom, pos, r, a))
    found = normalised(hap_vcf, ref_path)
    want = normalised(truth, ref_path)
    missed = sorted(want - found)
    print("found %d of %d" % (len(want) - len(missed), len(want)))
    for m in missed:
        print("missed\t%s" % "\t".join(m))


if __name__ == "__main__":
    main()
