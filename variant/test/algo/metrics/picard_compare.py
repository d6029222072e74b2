#!/usr/bin/env python3
"""Compares a metrics file of the driver with the one Picard wrote.

    picard_compare.py KIND OURS PICARD [--skip COLUMN ...] [--absent COLUMN ...]

KIND: alignment, mean_quality, qual_distribution, base_distribution,
quality_yield, insert_size, wgs, artifact.  Integers must be equal,
fractions agree to 1e-6 (relative for large values).  Every column of
Picard's must be in ours (a renamed or dropped column is a difference) unless
named by --skip (not compared) or --absent (a column we do not write; the
columns of Debian's Picard that our tables do not have, DEBIAN_PICARD_EXTRA,
are absent without saying so); columns only ours has are not compared.  For artifact, OURS and PICARD are the output
base names of SequenceArtifactMetricsAlgo and CollectSequencingArtifactMetrics
and their pre-adapter, bait-bias and error summary files are compared.  Prints one line per difference and exits 1 when there is any.
"""
import math
import sys


def tables(path):
    """The tab-separated tables of a file: lists of rows, the title first."""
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
    try:
        return int(text)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        return text


problems = []


TOLERANCE = 1.01e-6


def same(label, a, b):
    x, y = number(a), number(b)
    if isinstance(x, float) or isinstance(y, float):
        if not isinstance(x, (int, float)) or not isinstance(y, (int, float)):
            ok = x == y
        elif math.isnan(x) or math.isnan(y):
            ok = False
        else:
            ok = abs(x - y) <= TOLERANCE * max(1.0, abs(x), abs(y)) or abs(x - y) <= 1e-12
    else:
        ok = x == y
    if not ok:
        problems.append("%s: ours %s, Picard %s" % (label, a, b))


def keyed(table, key_columns):
    title = table[0]
    for k in key_columns:
        if k not in title:
            sys.exit("no key column %s in %s" % (k, " ".join(title)))
    idx = [title.index(k) for k in key_columns]
    rows = {}
    for r in table[1:]:
        rows[tuple(r[i] for i in idx)] = dict(zip(title, r))
    return title, rows


# Columns of Debian's Picard that our tables do not write, named one by one
# so that any other column Picard has and we lack fails the comparison.
DEBIAN_PICARD_EXTRA = {
    "alignment": ["SD_READ_LENGTH", "MEDIAN_READ_LENGTH", "MAD_READ_LENGTH", "MIN_READ_LENGTH", "MAX_READ_LENGTH",
                  "MEAN_ALIGNED_READ_LENGTH", "PF_READS_IMPROPER_PAIRS", "PCT_PF_READS_IMPROPER_PAIRS", "PCT_SOFTCLIP",
                  "PCT_HARDCLIP", "AVG_POS_3PRIME_SOFTCLIP_LENGTH", "SAMPLE", "LIBRARY", "READ_GROUP"],
    "insert_size": ["MODE_INSERT_SIZE", "WIDTH_OF_95_PERCENT", "SAMPLE", "LIBRARY", "READ_GROUP"],
    "wgs": ["PCT_EXC_ADAPTER", "FOLD_80_BASE_PENALTY", "FOLD_90_BASE_PENALTY", "FOLD_95_BASE_PENALTY"],
}

absent = set()


def compare_keyed(ours, theirs, key_columns, skip, label, missing_ok_zero=False):
    t1, a = keyed(ours, key_columns)
    t2, b = keyed(theirs, key_columns)
    for c in t2:
        if c not in t1 and c not in skip and c not in absent:
            problems.append("%s: column %s only Picard has" % (label, c))
    common = [c for c in t1 if c in t2 and c not in key_columns and c not in skip]
    for k, row in b.items():
        if k not in a:
            problems.append("%s %s: only Picard has it" % (label, "/".join(k)))
            continue
        for c in common:
            same("%s %s %s" % (label, "/".join(k), c), a[k][c], row[c])
    for k, row in a.items():
        if k in b:
            continue
        if missing_ok_zero and all(number(row[c]) == 0 for c in common):
            continue  # an empty cycle: Picard leaves it out, we print 0
        problems.append("%s %s: only ours has it" % (label, "/".join(k)))


def main():
    kind, ours_path, theirs_path = sys.argv[1:4]
    skip = set()
    absent.update(DEBIAN_PICARD_EXTRA.get(kind, []))
    args = sys.argv[4:]
    while args:
        if args[0] == "--skip":
            skip.add(args[1])
            args = args[2:]
        elif args[0] == "--absent":
            absent.add(args[1])
            args = args[2:]
        else:
            sys.exit("unknown argument " + args[0])
    ours, theirs = (tables(ours_path), tables(theirs_path)) if kind != "artifact" else (None, None)
    if kind == "alignment":
        compare_keyed(ours[0], theirs[0], ["CATEGORY"], skip, "alignment")
    elif kind == "mean_quality":
        compare_keyed(ours[0], theirs[0], ["CYCLE"], skip, "cycle", missing_ok_zero=True)
    elif kind == "qual_distribution":
        compare_keyed(ours[0], theirs[0], ["QUALITY"], skip, "quality")
    elif kind == "base_distribution":
        compare_keyed(ours[0], theirs[0], ["READ_END", "CYCLE"], skip, "cycle", missing_ok_zero=True)
    elif kind == "quality_yield":
        compare_keyed(ours[0], theirs[0], ["TOTAL_READS"], skip, "yield")
        same("yield TOTAL_READS", ours[0][1][0], theirs[0][1][0])
    elif kind == "insert_size":
        compare_keyed(ours[0], theirs[0], ["PAIR_ORIENTATION"], skip, "insert size")
        if len(ours) > 1 and len(theirs) > 1:
            compare_keyed(ours[1], theirs[1], ["insert_size"], skip, "histogram")
        elif len(ours) > 1 and len(ours[1]) > 1:
            problems.append("histogram: Picard has none")
    elif kind == "wgs":
        # Our summary prints five significant digits.
        global TOLERANCE
        TOLERANCE = 6e-5
        compare_keyed([["K"] + ours[0][0], ["1"] + ours[0][1]], [["K"] + theirs[0][0], ["1"] + theirs[0][1]],
                      ["K"], skip, "wgs")
        if len(ours) > 1 and len(theirs) > 1:
            compare_keyed(ours[1], theirs[1], ["coverage"], skip, "histogram")
    elif kind == "artifact":
        files = [("pre_adapter_detail_metrics", ["LIBRARY", "REF_BASE", "ALT_BASE", "CONTEXT"]),
                 ("bait_bias_detail_metrics", ["LIBRARY", "REF_BASE", "ALT_BASE", "CONTEXT"]),
                 ("pre_adapter_summary_metrics", ["LIBRARY", "REF_BASE", "ALT_BASE"]),
                 ("bait_bias_summary_metrics", ["LIBRARY", "REF_BASE", "ALT_BASE"]),
                 ("error_summary_metrics", ["SUBSTITUTION"])]
        for suffix, key in files:
            a, b = tables(ours_path + "." + suffix), tables(theirs_path + "." + suffix)
            if not a or not b or len(a[0]) < 2 or len(b[0]) < 2:
                problems.append("%s: a table is missing or empty" % suffix)
                continue
            compare_keyed(a[0], b[0], key, skip, suffix)
    else:
        sys.exit("unknown kind " + kind)
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)


main()
