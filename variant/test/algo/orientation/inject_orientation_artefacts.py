#!/usr/bin/env python3
"""Adds oxidative damage to the reads of a SAM stream (stdin to stdout).

    inject_orientation_artefacts.py REF.fa SITE_RATE READ_RATE SITES.tsv

A share SITE_RATE of the reference's G and C positions (at least 100 bases
from the contig ends, drawn with a fixed seed) become damaged sites.  At a G
site, each F1R2 read (first of pair on the forward strand, or second of pair
on the reverse strand) that shows the G reads T instead with probability
READ_RATE; at a C site (a G on the other strand) each F2R1 read that shows the
C reads A.  Reads of the other orientation are left alone, so the damage shows
on one pair orientation only.  SITES.tsv lists the damaged sites: contig,
1-based position, reference base, damaged base, reads changed, reads of the
damaged orientation that showed the reference base.
"""
import random
import re
import sys


def read_fa(path):
    seqs, name, parts = {}, None, []
    for line in open(path):
        line = line.rstrip("\n")
        if line.startswith(">"):
            if name is not None:
                seqs[name] = "".join(parts)
            name, parts = line[1:].split()[0], []
        else:
            parts.append(line.upper())
    if name is not None:
        seqs[name] = "".join(parts)
    return seqs


def main():
    ref_path, site_rate, read_rate, sites_path = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    ref = read_fa(ref_path)
    pick = random.Random(2024)
    sites = {}  # (contig, 0-based pos) -> [ref, alt, changed, seen]
    for name in sorted(ref):
        seq = ref[name]
        for p in range(100, len(seq) - 100):
            b = seq[p]
            if b in "GC" and pick.random() < site_rate:
                sites[(name, p)] = [b, "T" if b == "G" else "A", 0, 0]
    coin = random.Random(7)
    cigar_re = re.compile(r"(\d+)([MIDNSHP=X])")
    out = sys.stdout
    for line in sys.stdin:
        if line.startswith("@"):
            out.write(line)
            continue
        f = line.rstrip("\n").split("\t")
        flag = int(f[1])
        if flag & 0x904 or f[5] == "*":
            out.write(line)
            continue
        reverse = bool(flag & 0x10)
        first = bool(flag & 0x1) and bool(flag & 0x40)
        f1r2 = reverse != first
        contig, pos, seq = f[2], int(f[3]) - 1, list(f[9])
        changed = False
        q = 0
        for n, op in cigar_re.findall(f[5]):
            n = int(n)
            if op in "M=X":
                for i in range(n):
                    s = sites.get((contig, pos + i))
                    if s is None or (s[0] == "G") != f1r2 or seq[q + i] != s[0]:
                        continue
                    s[3] += 1
                    if coin.random() < read_rate:
                        seq[q + i] = s[1]
                        s[2] += 1
                        changed = True
                pos += n
                q += n
            elif op in "IS":
                q += n
            elif op in "DN":
                pos += n
        if changed:
            f[9] = "".join(seq)
            out.write("\t".join(f) + "\n")
        else:
            out.write(line)
    with open(sites_path, "w") as t:
        for (contig, p), (b, a, changed, seen) in sorted(sites.items()):
            t.write("%s\t%d\t%s\t%s\t%d\t%d\n" % (contig, p + 1, b, a, changed, seen))


if __name__ == "__main__":
    main()
