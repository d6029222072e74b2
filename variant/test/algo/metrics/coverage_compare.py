#!/usr/bin/env python3
"""Compares CoverageMetrics outputs with samtools depth and mosdepth.

  coverage_compare.py depth COV SAMTOOLS_DEPTH COLUMN
      the per-locus column COLUMN (a header name) of COV equals the depth
      column of `samtools depth -a` output, locus by locus
  coverage_compare.py thresholds INTERVAL_SUMMARY GROUP THRESHOLDS_BED
      the GROUP_%_above_T columns of an interval_summary file equal the
      percentages of `mosdepth --thresholds` counts over each region
Prints the first differences and exits 1 when there are any.
"""
import gzip
import sys


def fail(msgs):
    for m in msgs[:10]:
        print(m)
    print("%d differences" % len(msgs))
    sys.exit(1)


def depth(cov, ref_depth, column):
    with open(cov) as f:
        header = f.readline().rstrip("\n").split("\t")
        col = header.index(column)
        ours = []
        for line in f:
            fields = line.rstrip("\n").split("\t")
            contig, pos = fields[0].rsplit(":", 1)
            ours.append((contig, int(pos), int(fields[col])))
    theirs = []
    with open(ref_depth) as f:
        for line in f:
            c, p, d = line.split("\t")
            theirs.append((c, int(p), int(d)))
    msgs = []
    if len(ours) != len(theirs):
        msgs.append("%d loci here, %d from samtools" % (len(ours), len(theirs)))
    for a, b in zip(ours, theirs):
        if a != b:
            msgs.append("here %s, samtools %s" % (a, b))
    if msgs:
        fail(msgs)
    if not ours or not any(d for _, _, d in ours):
        fail(["no covered loci to compare"])
    print("%d loci agree" % len(ours))


def thresholds(summary, group, bed):
    with open(summary) as f:
        header = f.readline().rstrip("\n").split("\t")
        rows = [l.rstrip("\n").split("\t") for l in f]
    prefix = group + "_%_above_"
    cols = [(i, int(h[len(prefix):])) for i, h in enumerate(header) if h.startswith(prefix)]
    with gzip.open(bed, "rt") as f:
        head = f.readline().rstrip("\n").split("\t")
        theirs = [l.rstrip("\n").split("\t") for l in f]
    names = head[4:]
    msgs = []
    if len(rows) != len(theirs):
        msgs.append("%d regions here, %d from mosdepth" % (len(rows), len(theirs)))
    for ours, t in zip(rows, theirs):
        contig, span = ours[0].rsplit(":", 1)
        start, end = span.split("-")
        if (contig, int(start) - 1, int(end)) != (t[0], int(t[1]), int(t[2])):
            msgs.append("region %s against %s" % (ours[0], t[:3]))
            continue
        length = int(t[2]) - int(t[1])
        for i, thr in cols:
            k = names.index("%dX" % thr)
            expect = "%.1f" % (int(t[4 + k]) * 100.0 / length + 1e-12)
            if ours[i] != expect:
                msgs.append("%s above %d: %s here, %s from mosdepth" % (ours[0], thr, ours[i], expect))
    if msgs or not cols:
        fail(msgs or ["no threshold columns"])
    print("%d regions agree" % len(rows))


if __name__ == "__main__":
    {"depth": depth, "thresholds": thresholds}[sys.argv[1]](*sys.argv[2:])
