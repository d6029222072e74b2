#!/usr/bin/env python3
"""Injects an oxidation artefact into a SAM stream: on first-of-pair reads
aligned to the forward strand, each read G aligned to a reference G becomes
T with the given probability.  MD and NM tags are dropped (they would be
stale); every other record passes unchanged.

    inject_oxog.py REF.fa RATE [SEED] < in.sam > out.sam
"""
import random
import re
import sys

ref_path, rate = sys.argv[1], float(sys.argv[2])
rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 7)
ref, name = {}, None
with open(ref_path) as f:
    parts = {}
    for line in f:
        line = line.strip()
        if line.startswith(">"):
            name = line[1:].split()[0]
            parts[name] = []
        elif name is not None:
            parts[name].append(line.upper())
    ref = {k: "".join(v) for k, v in parts.items()}

cigar_re = re.compile(r"(\d+)([MIDNSHP=X])")
out = sys.stdout
for line in sys.stdin:
    if line.startswith("@"):
        out.write(line)
        continue
    f = line.rstrip("\n").split("\t")
    flag = int(f[1])
    if flag & 0x904 or not flag & 0x40 or flag & 0x10 or f[9] == "*":
        out.write(line)
        continue
    seq = list(f[9])
    contig = ref[f[2]]
    pos, q = int(f[3]) - 1, 0
    for n, op in cigar_re.findall(f[5]):
        n = int(n)
        if op in "M=X":
            for i in range(n):
                if contig[pos + i] == "G" and seq[q + i] == "G" and rng.random() < rate:
                    seq[q + i] = "T"
        if op in "MDN=X":
            pos += n
        if op in "MIS=X":
            q += n
    f[9] = "".join(seq)
    f = f[:11] + [t for t in f[11:] if not t.startswith(("MD:", "NM:"))]
    out.write("\t".join(f) + "\n")
