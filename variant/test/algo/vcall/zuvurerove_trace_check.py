"""Checks a traced Zuvurerove run against the truth of a simulated sample.

  zuvurerove_trace_check.py regions TRACE TRUTH.vcf.gz
      The share of truth variants inside a traced active region ("@" lines)
      and inside one that kept two or more haplotypes ("#" lines with H>=2):
      prints "variants N in_region F with_haplotypes F".
  zuvurerove_trace_check.py given TRUTH.vcf.gz REF.fa OUT.vcf
      Writes given alleles: every second truth record, and one record with
      FILTER LowQual in the middle of the largest gap between variants.
  zuvurerove_trace_check.py given_regions TRACE GIVEN.vcf
      Each traced region against the given sites: prints "pass_sites N
      pass_in_region F regions R regions_with_pass F lowqual_in_region K".
  zuvurerove_trace_check.py calls CALLS.vcf.gz TRUTH.vcf.gz REF.fa
      Both normalised with bcftools norm and matched by CHROM, POS, REF and
      ALT (non-reference genotypes only): prints "snp_f1 F indel_f1 F".
  zuvurerove_trace_check.py agree A.vcf.gz B.vcf.gz REF.fa
      The share of the SNP and indel sites called by either that both call
      (normalised as above): prints "sites N agreement F".
  zuvurerove_trace_check.py cover GVCF.vcf.gz REF.fa.fai
      Every base of every contig under a record, and a reference block's
      bases under no other record: prints "gaps G
      overlaps O uncovered_tail T phased P phased_without_pid Q" (P: records
      with PGT, Q: of them without PID).
  zuvurerove_trace_check.py gvcf GVCF.vcf.gz DEPTH.tsv
      The records in order, the blocks overlapping no record, and each block's MIN_DP
      against the smallest depth samtools reports inside it: prints
      "blocks N overlaps K unordered U within10 F median_ratio R".
"""
import gzip
import re
import subprocess
import sys


def truth_sites(path):
    sites = []
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.split("\t")
            pos = int(c[1]) - 1
            # The changed bases: after the shared first base of an indel.
            ref, alt = c[3], c[4]
            if len(ref) == len(alt):
                lo, hi = pos, pos + len(ref)
            else:
                lo, hi = pos + 1, pos + max(len(ref), 2)
            sites.append((c[0], lo, hi))
    return sites


def regions(trace, truth):
    active, kept = {}, {}
    pending = None
    for line in open(trace, errors="replace"):
        m = re.match(r"@(\S+):(\d+)-(\d+) ", line)
        if m:
            pending = (m.group(1), int(m.group(2)) - 1, int(m.group(3)))
            active.setdefault(pending[0], []).append(pending[1:])
            continue
        m = re.match(r"#(\S+):(\d+)-(\d+) R(\d+) H(\d+)", line)
        if m and int(m.group(5)) >= 2:
            kept.setdefault(m.group(1), []).append((int(m.group(2)) - 1, int(m.group(3))))
    sites = truth_sites(truth)

    def inside(table, s):
        return any(a < s[2] and s[1] < b for a, b in table.get(s[0], []))

    n = len(sites)
    a = sum(1 for s in sites if inside(active, s))
    k = sum(1 for s in sites if inside(kept, s))
    print("variants %d in_region %.4f with_haplotypes %.4f" % (n, a / max(n, 1), k / max(n, 1)))


def gvcf(path, depth_path):
    depth = {}
    for line in open(depth_path):
        c = line.split("\t")
        depth.setdefault(c[0], {})[int(c[1]) - 1] = int(c[2])
    last, lastpos, lastblock = {}, {}, {}
    blocks = overlaps = unordered = within = 0
    ratios = []
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            chrom, start = c[0], int(c[1]) - 1
            m = re.search(r"(^|;)END=(\d+)", c[7])
            end = int(m.group(2)) if m else start + len(c[3])
            block = c[4] == "<NON_REF>"
            if chrom in last:
                unordered += start < lastpos[chrom]
                # A block never shares a base with another record; calls
                # may overlap calls (a site inside a deletion of the last).
                overlaps += start < last[chrom] and (block or lastblock[chrom])
            lastpos[chrom] = start
            if chrom not in last or end > last[chrom]:
                last[chrom], lastblock[chrom] = end, block
            if c[4] != "<NON_REF>":
                continue
            keys = c[8].split(":")
            vals = c[9].split(":")
            if "MIN_DP" not in keys:
                continue
            blocks += 1
            md = int(vals[keys.index("MIN_DP")])
            d = min(depth.get(chrom, {}).get(p, 0) for p in range(start, end))
            ok = abs(md - d) <= 0.1 * max(d, md) + 1e-9
            within += ok
            if d > 0:
                ratios.append(md / d)
    ratios.sort()
    med = ratios[len(ratios) // 2] if ratios else 0
    print("blocks %d overlaps %d unordered %d within10 %.4f median_ratio %.4f" %
          (blocks, overlaps, unordered, within / max(blocks, 1), med))


def normalised(path, ref):
    cmd = ("bcftools norm -f %s -m -any %s 2>/dev/null | bcftools norm -f %s -d exact 2>/dev/null | "
           "bcftools query -f '%%CHROM\\t%%POS\\t%%REF\\t%%ALT\\t[%%GT]\\n'" % (ref, path, ref))
    out = {}
    for line in subprocess.run(cmd, shell=True, capture_output=True, text=True).stdout.splitlines():
        chrom, pos, r, a, gt = line.split("\t")
        if a in (".", "*") or a.startswith("<"):
            continue
        if not any(x not in ("0", ".") for x in gt.replace("|", "/").split("/")):
            continue
        out[(chrom, int(pos), r, a)] = "SNP" if len(r) == 1 and len(a) == 1 else "INDEL"
    return out


def calls(path, truth, ref):
    q, t = normalised(path, ref), normalised(truth, ref)
    res = []
    for kind in ("SNP", "INDEL"):
        a = {k for k, v in q.items() if v == kind}
        b = {k for k, v in t.items() if v == kind}
        tp = len(a & b)
        f1 = 2 * tp / (len(a) + len(b)) if a or b else 0.0
        res.append("%s_f1 %.4f" % (kind.lower(), f1))
    print(" ".join(res))


def agree(a_path, b_path, ref):
    a, b = normalised(a_path, ref), normalised(b_path, ref)
    both = set(a) | set(b)
    print("sites %d agreement %.4f" % (len(both), len(set(a) & set(b)) / max(len(both), 1)))


def cover(path, fai):
    lengths = {l.split("\t")[0]: int(l.split("\t")[1]) for l in open(fai)}
    at, atblock = {}, {}
    gaps = overlaps = phased = nopid = 0
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            chrom, start = c[0], int(c[1]) - 1
            m = re.search(r"(^|;)END=(\d+)", c[7])
            end = int(m.group(2)) if m else start + len(c[3])
            block = c[4] == "<NON_REF>"
            e = at.get(chrom, 0)
            gaps += start > e
            # Calls may overlap calls (a site inside a deletion of the last
            # one); a block shares no base with any other record.
            overlaps += start < e and (block or atblock.get(chrom, False))
            if end > e:
                at[chrom], atblock[chrom] = end, block
            keys = c[8].split(":") if len(c) > 8 else []
            if "PGT" in keys:
                phased += 1
                nopid += "PID" not in keys
    tail = sum(1 for k, n in lengths.items() if at.get(k, 0) < n)
    print("gaps %d overlaps %d uncovered_tail %d phased %d phased_without_pid %d" % (gaps, overlaps, tail, phased, nopid))


def make_given(truth, ref_path, out):
    seqs, name = {}, None
    for line in open(ref_path):
        if line.startswith(">"):
            name = line[1:].split()[0]
            seqs[name] = []
        else:
            seqs[name].append(line.strip())
    seqs = {k: "".join(v) for k, v in seqs.items()}
    head, body = [], []
    with gzip.open(truth, "rt") as f:
        for line in f:
            (head if line.startswith("#") else body).append(line)
    chrom = body[0].split("\t")[0]
    at = sorted(int(l.split("\t")[1]) for l in body if l.split("\t")[0] == chrom)
    gaps = [(b - a, (a + b) // 2) for a, b in zip(at, at[1:])]
    mid = max(gaps)[1]
    low = "%s\t%d\t.\t%s\t%s\t.\tLowQual\t.\tGT\t0/1\n" % (
        chrom, mid, seqs[chrom][mid - 1], "A" if seqs[chrom][mid - 1] != "A" else "C")
    keep = body[1::2]
    keep.append(low)
    keep.sort(key=lambda l: (l.split("\t")[0], int(l.split("\t")[1])))
    with open(out, "w") as f:
        f.writelines(head + keep)


def given_regions(trace, given):
    regs = []
    for line in open(trace, errors="replace"):
        m = re.match(r"@(\S+):(\d+)-(\d+) ", line)
        if m:
            regs.append((m.group(1), int(m.group(2)) - 1, int(m.group(3))))
    passing, low = [], []
    for line in open(given):
        if line.startswith("#"):
            continue
        c = line.split("\t")
        site = (c[0], int(c[1]) - 1)
        (passing if c[6] == "PASS" else low).append(site)

    def inside(s):
        return any(r[0] == s[0] and r[1] <= s[1] < r[2] for r in regs)

    with_pass = sum(1 for r in regs if any(s[0] == r[0] and r[1] <= s[1] < r[2] for s in passing))
    print("pass_sites %d pass_in_region %.4f regions %d regions_with_pass %.4f lowqual_in_region %d" % (
        len(passing), sum(map(inside, passing)) / max(len(passing), 1), len(regs),
        with_pass / max(len(regs), 1), sum(map(inside, low))))


if __name__ == "__main__":
    if sys.argv[1] == "given":
        make_given(sys.argv[2], sys.argv[3], sys.argv[4])
        sys.exit(0)
    if sys.argv[1] == "given_regions":
        given_regions(sys.argv[2], sys.argv[3])
        sys.exit(0)
    if sys.argv[1] == "calls":
        calls(sys.argv[2], sys.argv[3], sys.argv[4])
        sys.exit(0)
    if sys.argv[1] == "agree":
        agree(sys.argv[2], sys.argv[3], sys.argv[4])
        sys.exit(0)
    if sys.argv[1] == "cover":
        cover(sys.argv[2], sys.argv[3])
        sys.exit(0)
    if sys.argv[1] == "regions":
        regions(sys.argv[2], sys.argv[3])
    else:
        gvcf(sys.argv[2], sys.argv[3])
