#!/usr/bin/env python3
"""Scores structural-variant calls against a truth VCF the way a user
reading standard VCF would: only records whose FILTER is PASS or "." count;
symbolic <DEL>, <DUP> (<DUP:TANDEM>), <INV> and <INS> records are events of
their type from POS to END; a sequence-resolved record whose alleles differ
by 50 bases or more is a deletion or an insertion; breakend records are joined to their mates
(MATEID, or the ALT's partner position when there is no MATEID) and a pair on
one contig is typed from its ALT orientation (t[p[ with p after POS and
]p]t with p before POS: deletion; the reverse: tandem duplication; t]p] and
[p[t: inversion), a pair across contigs is a translocation.

A call matches a truth event of its type when both its ends lie within the
tolerance (default 100 bases, or a tenth of the event's size when larger) of
the truth's; an insertion when its position does; a translocation when one
of its ends lies within the tolerance of a truth junction end and the other
of the mate end.  Recall is per truth event, precision per call (a call
that matches an event another call matched too counts neither way).

  bench/sv_score.py TRUTH.vcf.gz CALLS.vcf[.gz] [--name NAME] [--tolerance N]
                    [--header] [--false]

Prints one line per group: NAME GROUP TRUTH FOUND CALLS TRUE_CALLS RECALL
PRECISION F1, for the whole set ("all"), by type, by size bin of the
deletions, duplications and inversions (bins 50-299, 300-1999, 2000-9999,
10000+), by allele fraction and for events with a breakpoint in repeat
sequence ("repeat").  --false lists the calls that match no event.
"""
import argparse
import gzip
import re
import sys

BINS = [(50, 299, "50-299"), (300, 1999, "300-1999"), (2000, 9999, "2k-10k"), (10000, 10 ** 9, "10k-50k")]


def opener(path):
    return gzip.open(path, "rt") if path.endswith(".gz") else open(path)


def info_map(text):
    out = {}
    for item in text.split(";"):
        if "=" in item:
            k, v = item.split("=", 1)
            out[k] = v
        elif item:
            out[item] = True
    return out


def size_bin(size):
    for lo, hi, name in BINS:
        if lo <= size <= hi:
            return name
    return "<50"


def read_truth(path):
    events = []
    mates = {}
    for line in opener(path):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        info = info_map(f[7])
        t = info.get("SVTYPE")
        af = info.get("AF", "?")
        rep = "REPEAT" in info
        if t == "BND":
            mates[f[2]] = (f[0], int(f[1]), info.get("MATEID"), af)
            continue
        pos, end = int(f[1]), int(info.get("END", f[1]))
        size = abs(int(info.get("SVLEN", end - pos)))
        events.append({"type": t, "contig": f[0], "a": pos, "b": end, "size": size, "af": af, "rep": rep,
                       "name": f[2], "found": False})
    done = set()
    for k, (c, p, m, af) in mates.items():
        if k in done or m not in mates:
            continue
        done.update([k, m])
        c2, p2, _, _ = mates[m]
        events.append({"type": "TRA", "contig": c, "a": p, "contig2": c2, "b2": p2, "size": 0, "af": af,
                       "rep": False, "name": k, "found": False})
    return events


BND_ALT = re.compile(r"^([A-Za-z.]*)([\[\]])([^:\[\]]+):(\d+)([\[\]])([A-Za-z.]*)$")


def read_calls(path):
    calls = []
    bnds = {}
    for line in opener(path):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        if len(f) < 8 or f[6] not in ("PASS", "."):
            continue
        info = info_map(f[7])
        alt = f[4]
        pos = int(f[1])
        m = BND_ALT.match(alt)
        if m:
            bnds[f[2]] = (f[0], pos, m, info.get("MATEID"))
            continue
        t = info.get("SVTYPE", "")
        if alt.startswith("<"):
            t = alt[1:-1].split(":")[0]
        elif not t and re.match(r"^[ACGTNacgtn]+$", f[3]) and re.match(r"^[ACGTNacgtn,]+$", alt):
            # A sequence-resolved record of 50 bases or more: a deletion or
            # an insertion by its allele lengths.
            diff = max(len(a) for a in alt.split(",")) - len(f[3])
            if abs(diff) >= 50:
                t = "INS" if diff > 0 else "DEL"
                calls.append({"type": t, "contig": f[0], "a": pos, "b": pos + max(0, -diff), "id": f[2]})
            continue
        if t not in ("DEL", "DUP", "INV", "INS"):
            continue
        end = int(info.get("END", pos))
        calls.append({"type": t, "contig": f[0], "a": pos, "b": end, "id": f[2]})
    seen = set()
    for k, (c, pos, m, mate) in bnds.items():
        if k in seen:
            continue
        seen.add(k)
        if mate in bnds:
            seen.add(mate)
        c2, p2 = m.group(3), int(m.group(4))
        if c2 != c:
            calls.append({"type": "TRA", "contig": c, "a": pos, "contig2": c2, "b2": p2, "id": k})
            continue
        before, bracket, after = m.group(1), m.group(2), m.group(6)
        if bracket == "[" and before:  # t[p[
            t = "DEL" if p2 > pos else "DUP"
        elif bracket == "]" and after:  # ]p]t
            t = "DEL" if p2 < pos else "DUP"
        else:  # t]p] or [p[t
            t = "INV"
        calls.append({"type": t, "contig": c, "a": min(pos, p2), "b": max(pos, p2), "id": k})
    return calls


def matches(call, ev, tol):
    if call["type"] != ev["type"]:
        return False
    if ev["type"] == "TRA":
        ends = [(ev["contig"], ev["a"]), (ev["contig2"], ev["b2"])]
        mine = [(call["contig"], call["a"]), (call["contig2"], call["b2"])]
        near = lambda x, y: x[0] == y[0] and abs(x[1] - y[1]) <= tol
        return (near(mine[0], ends[0]) and near(mine[1], ends[1])) or (near(mine[0], ends[1]) and near(mine[1], ends[0]))
    if call["contig"] != ev["contig"]:
        return False
    t = max(tol, ev["size"] // 10)
    if ev["type"] == "INS":
        return abs(call["a"] - ev["a"]) <= t
    return abs(call["a"] - ev["a"]) <= t and abs(call["b"] - ev["b"]) <= t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("truth")
    ap.add_argument("calls")
    ap.add_argument("--name", default="calls")
    ap.add_argument("--tolerance", type=int, default=100)
    ap.add_argument("--header", action="store_true")
    ap.add_argument("--false", action="store_true")
    a = ap.parse_args()
    events = read_truth(a.truth)
    calls = read_calls(a.calls)
    for c in calls:
        c["hit"] = [e for e in events if matches(c, e, a.tolerance)]
        for e in c["hit"]:
            e["found"] = True
    groups = [("all", lambda e: True)]
    for t in ("DEL", "DUP", "INV", "INS", "TRA"):
        groups.append((t, lambda e, t=t: e["type"] == t))
    for lo, hi, name in BINS:
        groups.append(("size:" + name, lambda e, lo=lo, hi=hi: e["type"] in ("DEL", "DUP", "INV") and lo <= e["size"] <= hi))
    for af in ("0.5", "0.25"):
        groups.append(("af:" + af, lambda e, af=af: e["af"] == af))
    groups.append(("repeat", lambda e: e["rep"]))
    if a.header:
        print("tool group truth found calls true_calls recall precision f1")
    for name, pred in groups:
        sel = [e for e in events if pred(e)]
        found = sum(1 for e in sel if e["found"])
        # Calls of the group: by type for the type groups, all for "all";
        # precision is not defined for the other groups.
        if name == "all":
            cs = calls
        elif name in ("DEL", "DUP", "INV", "INS", "TRA"):
            cs = [c for c in calls if c["type"] == name]
        else:
            cs = None
        rec = found / len(sel) if sel else 0.0
        if cs is None:
            print("%s %s %d %d - - %.3f - -" % (a.name, name, len(sel), found, rec))
            continue
        good = sum(1 for c in cs if c["hit"])
        prec = good / len(cs) if cs else 0.0
        f1 = 2 * prec * rec / (prec + rec) if prec + rec > 0 else 0.0
        print("%s %s %d %d %d %d %.3f %.3f %.3f" % (a.name, name, len(sel), found, len(cs), good, rec, prec, f1))
    if a.false:
        for c in calls:
            if not c["hit"]:
                print("false %s %s %s:%d-%s" % (a.name, c["type"], c["contig"], c["a"],
                                                c.get("b", "%s:%s" % (c.get("contig2"), c.get("b2")))), file=sys.stderr)


if __name__ == "__main__":
    main()
