#!/usr/bin/env python3
"""Compares GCBias or HsMetricAlgo tables with those Picard wrote.

    gc_hs_compare.py gc_detail|gc_summary|hs OURS PICARD [--skip COLUMN ...] [--loose COLUMN ...]
                     [--absent COLUMN ...]

Rows are matched on their key columns; integers must be equal, fractions
agree to 1e-5 relative (Picard prints more digits than the six we print for
HsMetricAlgo).  Every column of Picard's must be in ours (a renamed or dropped
column is a difference) unless named by --skip (not compared) or --absent (a
column we do not write); columns only ours has are not compared.  A GC bin with
windows that only one side reports fails the comparison.  Prints one line per difference and
exits 1 when there is any.  --loose columns agree to 1e-3 relative (values
found by an iterative search that stops within 0.1% of its goal).
"""
import math
import sys


def tables(path):
    out, cur = [], []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#"):
                continue
            if line == "":
                if cur:
                    out.append(cur)
                cur = []
                continue
            cur.append(line.split("\t"))
    if cur:
        out.append(cur)
    return out


def number(text):
    if text in ("", "?"):
        return None
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


problems = []
TOLERANCE = 1e-5
loose = set()
absent = set()


def same(label, a, b, column=None):
    tolerance = 1e-3 if column in loose else TOLERANCE
    x, y = number(a), number(b)
    if isinstance(x, float) or isinstance(y, float):
        if not isinstance(x, (int, float)) or not isinstance(y, (int, float)):
            ok = x == y
        elif math.isnan(x) or math.isnan(y):
            ok = False
        else:
            ok = abs(x - y) <= tolerance * max(1.0, abs(x), abs(y)) or abs(x - y) <= 1e-9
    else:
        ok = x == y
    if not ok:
        problems.append("%s: ours %s, Picard %s" % (label, a, b))


def keyed(table, keys):
    title = [t for t in table[0] if t != ""]
    for k in keys:
        if k not in title:
            sys.exit("no key column %s in %s" % (k, " ".join(title)))
    idx = [title.index(k) for k in keys]
    return title, {tuple(r[i] for i in idx): dict(zip(title, r)) for r in table[1:]}


def compare(ours, theirs, keys, skip, label, keep=None):
    t1, a = keyed(ours, keys)
    t2, b = keyed(theirs, keys)
    for c in t2:
        if c not in t1 and c not in skip and c not in absent:
            problems.append("%s: column %s only Picard has" % (label, c))
    if keep:
        b = {k: r for k, r in b.items() if keep(r)}
    common = [c for c in t1 if c in t2 and c not in keys and c not in skip]
    for k, row in b.items():
        if k not in a:
            problems.append("%s %s: only Picard has it" % (label, "/".join(k)))
            continue
        for c in common:
            same("%s %s %s" % (label, "/".join(k), c), a[k][c], row[c], c)
    for k in a:
        if k not in b:
            problems.append("%s %s: only ours has it" % (label, "/".join(k)))
    return common


def main():
    kind, ours_path, theirs_path = sys.argv[1:4]
    skip, args = set(), sys.argv[4:]
    while args:
        if args[0] == "--skip":
            skip.add(args[1])
        elif args[0] == "--loose":
            loose.add(args[1])
        elif args[0] == "--absent":
            absent.add(args[1])
        else:
            sys.exit("unknown argument " + args[0])
        args = args[2:]
    ours, theirs = tables(ours_path), tables(theirs_path)
    names = ["SAMPLE", "LIBRARY", "READ_GROUP"]
    if kind == "gc_detail":
        compare(ours[0], theirs[0], ["ACCUMULATION_LEVEL", "READS_USED", "GC"] + names, skip, "gc",
                # Picard prints every GC bin; we print those with windows.
                keep=lambda r: r["WINDOWS"] != "0")
    elif kind == "gc_summary":
        compare(ours[0], theirs[0], ["ACCUMULATION_LEVEL", "READS_USED"] + names, skip, "summary")
    elif kind == "hs":
        common = compare([["K"] + ours[0][0], ["1"] + ours[0][1]], [["K"] + theirs[0][0], ["1"] + theirs[0][1]],
                         ["K"], skip, "hs")
        print("compared: " + " ".join(common))
        if len(ours) > 1 and len(theirs) > 1:
            # Picard's histogram has more columns and rows; compare the depth
            # counts up to our cap (the cap row gathers all higher depths).
            o = {r[0]: r for r in ours[1][1:]}
            title = theirs[1][0]
            t = {r[0]: r for r in theirs[1][1:]}
            for k, r in o.items():
                p = t.get(k)
                same("histogram %s count" % k, r[1], p[title.index("high_quality_coverage_count")] if p else "0")
                same("histogram %s baseq_count" % k, r[2], p[title.index("unfiltered_baseq_count")] if p else "0")
    else:
        sys.exit("unknown kind " + kind)
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)


main()
