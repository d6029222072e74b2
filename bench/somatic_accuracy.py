#!/usr/bin/env python3
"""Accuracy of a somatic call set against the truth of bench/simulate_somatic.sh.

    somatic_accuracy.py SOMATIC_TRUTH.vcf.gz GERMLINE_TRUTH.vcf.gz CALLS.vcf[.gz] [snv|indel|all]

Only calls whose FILTER is PASS count.  A call matches a truth record by
CHROM, POS, REF and ALT.  Prints tab-separated lines: recall per expected
allele fraction of the truth (AF in its INFO), the overall recall, precision
and F1, and the number of calls that fall on germline variants of the normal
(position match).  By default only single-base substitutions are compared.
"""
import gzip
import sys


def records(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            yield line.rstrip("\n").split("\t")


def kind_of(ref, alt):
    return "snv" if len(ref) == 1 and len(alt) == 1 else "indel"


def main():
    truth_path, germline_path, calls_path = sys.argv[1:4]
    want = sys.argv[4] if len(sys.argv) > 4 else "snv"
    truth = {}
    for c, p, _, r, a, _, _, info, *rest in records(truth_path):
        if want != "all" and kind_of(r, a) != want:
            continue
        af = dict(kv.split("=", 1) for kv in info.split(";") if "=" in kv).get("AF", "nan")
        truth[(c, int(p), r, a)] = float(af)
    germline = set()
    for c, p, _, r, a, *rest in records(germline_path):
        for k in range(len(r)):
            germline.add((c, int(p) + k))
    calls = set()
    for c, p, _, r, a, _, flt, *rest in records(calls_path):
        if flt != "PASS":
            continue
        for alt in a.split(","):
            if want != "all" and kind_of(r, alt) != want:
                continue
            calls.add((c, int(p), r, alt))
    tp = calls & set(truth)
    print("measure\tvalue\tdetail")
    for af in sorted(set(truth.values())):
        at = [k for k, v in truth.items() if v == af]
        found = sum(1 for k in at if k in tp)
        print("recall_af_%.3f\t%.4f\t%d of %d" % (af, found / len(at) if at else 0.0, found, len(at)))
    for lo in (0.1, 0.2):
        at = [k for k, v in truth.items() if v >= lo - 1e-9]
        found = sum(1 for k in at if k in tp)
        print("recall_af_ge_%.1f\t%.4f\t%d of %d" % (lo, found / len(at) if at else 0.0, found, len(at)))
    recall = len(tp) / len(truth) if truth else 0.0
    precision = len(tp) / len(calls) if calls else 0.0
    f1 = 2 * precision * recall / (precision + recall) if precision + recall else 0.0
    print("recall\t%.4f\t%d of %d" % (recall, len(tp), len(truth)))
    print("precision\t%.4f\t%d of %d" % (precision, len(tp), len(calls)))
    print("f1\t%.4f\t" % f1)
    on_germline = sorted(k for k in calls if (k[0], k[1]) in germline)
    print("germline_called\t%d\t%s" % (len(on_germline), ",".join("%s:%d" % k[:2] for k in on_germline[:10])))


if __name__ == "__main__":
    main()
