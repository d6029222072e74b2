#!/usr/bin/env python3
"""Derives, independently of the program, the record lines a score-info run
must write for a BAM, from the selection rules: the driver cuts each contig
into pieces of PIECE bases and steps of STEP bases; a step [a, b) of piece
[rs, re) fetches the reads overlapping [a - readbehind, F) (F = b + readahead
on the piece's last step, else b) in file order, numbers them from 1, and
writes the reads starting in [max(rs, a - readahead), W2) (W2 = b on the last
step, else b - readahead) that are not excluded, are paired, have a mate
placed far away (>= the distance threshold) or on another contig, and share
their (5' position, orientation, mate contig) with a neighbour in the
step's sorted order.

usage: score_info_expect.py SAM_TEXT CONTIG_LIST [readahead [dist [reduce [piece]]]]
SAM_TEXT: `samtools view` output (file order); CONTIG_LIST: lines
"name<TAB>length" in header order.  Prints the sorted record lines."""
import re
import sys

sam_path, contig_path = sys.argv[1], sys.argv[2]
readahead = int(sys.argv[3]) if len(sys.argv) > 3 else 600
dist = int(sys.argv[4]) if len(sys.argv) > 4 else 600
reduce = int(sys.argv[5]) if len(sys.argv) > 5 else 1
PIECE = int(sys.argv[6]) if len(sys.argv) > 6 else 1000000
readbehind = 2 * readahead
STEP = 1000
MASK = 0x20B04

contigs = []
for line in open(contig_path):
    name, length = line.rstrip("\n").split("\t")
    contigs.append((name, int(length)))
index = {name: i for i, (name, _) in enumerate(contigs)}

by_contig = {name: [] for name, _ in contigs}
for line in open(sam_path):
    f = line.rstrip("\n").split("\t")
    if f[2] == "*":
        continue
    flag, pos = int(f[1]), int(f[3]) - 1
    ops = re.findall(r"(\d+)([MIDNSHP=X])", f[5]) if f[5] != "*" else []
    reflen = sum(int(n) for n, op in ops if op in "MDN=X")
    end = pos + reflen if reflen > 0 else pos + 1
    lead = 0
    for n, op in ops:
        if op == "H":
            continue
        if op == "S":
            lead += int(n)
            continue
        break
    trail = 0
    for n, op in reversed(ops):
        if op == "H":
            continue
        if op == "S":
            trail += int(n)
            continue
        break
    five = (end - 1 + trail) if flag & 0x10 else (pos - lead)
    quals = [ord(c) - 33 for c in f[10]] if f[10] != "*" else []
    score = sum(q for q in quals if q >= 15)
    mctg = f[2] if f[6] == "=" else f[6]
    mtid = index.get(mctg, -1) if mctg != "*" else -1
    # The class byte: 0x01 mate on another contig (paired, mate mapped),
    # 0x04 mapping quality 255, 0x08 mapping quality 0.  The malformed bit
    # (negative start, no sequence, bad cigar) never occurs in the test data.
    mapq = int(f[4])
    cls = (0x01 if (flag & 9) == 1 and mtid != index[f[2]] else 0) | \
        (0x04 if mapq == 255 else 0x08 if mapq == 0 else 0)
    by_contig[f[2]].append(dict(name=f[0], flag=flag, tid=index[f[2]], pos=pos, end=end,
                                span=max(end, pos + 1), mtid=mtid, word=(cls << 16) | flag, mpos=int(f[7]) - 1,
                                five=five, score=score))

out = []
for cname, clen in contigs:
    reads = by_contig[cname]
    for rs in range(0, clen, PIECE):
        re_ = min(clen, rs + PIECE)
        for a in range(rs, re_, STEP):
            b = min(re_, a + STEP)
            lo = max(0, a - readbehind)
            hi = b + readahead if b == re_ else b
            lst = [r for r in reads if r["span"] > lo and r["pos"] < hi]
            w1 = max(rs, max(0, a - readahead))
            w2 = b if b == re_ else max(0, b - readahead)
            cands = []
            for i, r in enumerate(lst):
                orient = (1 if r["flag"] & 0x10 else 0) + (2 if r["flag"] & 0x20 else 0)
                cands.append((r["five"] & 0xffffffff, orient, r["mtid"], i + 1, r))
            cands.sort(key=lambda c: c[:4])
            for k, c in enumerate(cands):
                r = c[4]
                if r["word"] & MASK or not r["flag"] & 1 or r["mtid"] < 0:
                    continue
                if not (r["mtid"] != r["tid"] or abs(r["pos"] - r["mpos"]) >= dist):
                    continue
                if not (w1 <= r["pos"] < w2):
                    continue
                key = c[:3]
                if reduce and not ((k > 0 and cands[k - 1][:3] == key) or
                                   (k + 1 < len(cands) and cands[k + 1][:3] == key)):
                    continue
                line = "%s\t%d\t*\t*\t*\t*\t*\t%d;%d;%d;%d;%d;%s" % (
                    contigs[r["mtid"]][0], r["mpos"] + 1, r["five"], r["end"], r["score"], r["word"],
                    c[3], r["name"])
                out.append((r["mtid"], r["mpos"] + 1, line.encode()))
out.sort()
for _, _, line in out:
    sys.stdout.write(line.decode() + "\n")
