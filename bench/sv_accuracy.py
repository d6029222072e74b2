#!/usr/bin/env python3
"""Per-type precision and recall of structural-variant calls against a truth VCF.

    sv_accuracy.py TRUTH.vcf[.gz] CALLS.vcf[.gz|.bcf] [MIN_LEN] [SLOP]

Deletions, duplications and inversions of at least MIN_LEN bases (default
300) are scored by type: a call matches a truth event of its type when both
ends lie within SLOP bases (default 50).  Translocations (TRA) match when
both ends lie within SLOP of the truth's two ends, on the same contigs.

Typed records (SVTYPE DEL, DUP, INV with END) are taken as they are.
Breakend records are read from their ALT: an end on another contig is a
translocation; on the same contig t[p[ (p after POS) is a deletion, ]p]t a
duplication, and t]p] or [p[t an inversion.  Every call counts, so an
inversion reported as its two breakend pairs gives two calls.  Only PASS
records (or records without a filter) are read.

Prints one line per type: "TYPE truth calls tp_calls found precision recall f1".
"""
import gzip
import re
import subprocess
import sys

BRACKET = re.compile(r"^([A-Za-z]*)([\[\]])([^:\[\]]+):(\d+)([\[\]])([A-Za-z]*)$")


def records(path):
    if path.endswith(".bcf"):
        text = subprocess.run(["bcftools", "view", path], check=True, capture_output=True, text=True).stdout
        lines = text.splitlines()
    else:
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rt") as f:
            lines = f.read().splitlines()
    for line in lines:
        if not line or line.startswith("#"):
            continue
        c = line.split("\t")
        info = {}
        for item in c[7].split(";"):
            k, _, v = item.partition("=")
            info[k] = v
        yield c[0], int(c[1]), c[2], c[4], c[6], info


def events(path, calls):
    out = []
    seen = set()
    for chrom, pos, rid, alt, flt, info in records(path):
        if calls and flt not in ("PASS", "."):
            continue
        t = info.get("SVTYPE", "")
        if t in ("DEL", "DUP", "INV") and "END" in info:
            out.append((t, chrom, pos, chrom, int(info["END"])))
            continue
        if t != "BND":
            continue
        m = BRACKET.match(alt)
        if not m:
            continue
        chrom2, pos2 = m.group(3), int(m.group(4))
        key = tuple(sorted([(chrom, pos), (chrom2, pos2)]))
        mate = info.get("MATEID")
        if mate is not None:
            # One call per mated pair: the record seen first speaks for both.
            if mate in seen:
                continue
            seen.add(rid)
        if chrom2 != chrom:
            (c1, p1), (c2, p2) = key
            out.append(("TRA", c1, p1, c2, p2))
            continue
        lo, hi = min(pos, pos2), max(pos, pos2)
        before, after = m.group(1), m.group(6)
        if before and m.group(2) == "[":
            kind = "DEL" if pos2 > pos else "DUP"
        elif after and m.group(2) == "]":
            kind = "DUP" if pos2 > pos else "DEL"
        else:
            kind = "INV"
        out.append((kind, chrom, lo, chrom, hi))
    return out


def main():
    truth_path, calls_path = sys.argv[1], sys.argv[2]
    min_len = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    slop = int(sys.argv[4]) if len(sys.argv) > 4 else 50
    truth = events(truth_path, False)
    calls = events(calls_path, True)

    def sized(e):
        return e[0] == "TRA" or (e[1] == e[3] and e[4] - e[2] >= min_len)

    def near(a, b):
        return a[1] == b[1] and a[3] == b[3] and abs(a[2] - b[2]) <= slop and abs(a[4] - b[4]) <= slop

    def matches(c, t):
        if c[0] != t[0]:
            return False
        if c[0] == "TRA":
            flipped = (c[0], c[3], c[4], c[1], c[2])
            return near(c, t) or near(flipped, t)
        return near(c, t)

    for kind in ("DEL", "DUP", "INV", "TRA"):
        tr = [t for t in truth if t[0] == kind and sized(t)]
        cs = [c for c in calls if c[0] == kind and sized(c)]
        tp_calls = sum(1 for c in cs if any(matches(c, t) for t in tr))
        found = sum(1 for t in tr if any(matches(c, t) for c in cs))
        precision = tp_calls / len(cs) if cs else 0.0
        recall = found / len(tr) if tr else 0.0
        f1 = 2 * precision * recall / (precision + recall) if precision + recall > 0 else 0.0
        print(f"{kind} {len(tr)} {len(cs)} {tp_calls} {found} {precision:.3f} {recall:.3f} {f1:.3f}")


if __name__ == "__main__":
    main()
