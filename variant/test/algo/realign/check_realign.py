#!/usr/bin/env python3
"""Judges a Realigner output against its input with independent tools and
prints one "key value" line per figure:

  same_reads       1 when both files hold the same records (name, flag,
                   bases, qualities) after samtools sort -n
  mate_checked     primary paired records within 3000 bases (or with an
                   unmapped end) whose mate fields were compared with those
                   samtools fixmate recomputes
  mate_mismatch    of these, records whose RNEXT, PNEXT, MC, MQ or (for
                   pairs facing each other) TLEN differ
  nm_checked       records with NM compared with samtools calmd
  nm_mismatch      of these, records whose NM differs
  moved            records carrying OC (realigned)
  share_in         reads carrying the true left-aligned indel / reads
  share_out        spanning a truth site, in the input and the output

usage: check_realign.py IN.bam OUT.bam REF.fa TRUTH.vcf.gz WORKDIR
"""
import bisect
import gzip
import re
import subprocess
import sys

inp, out, ref, truth, work = sys.argv[1:6]


def sam(cmd):
    p = subprocess.run(cmd, shell=True, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       universal_newlines=True)
    return [l.split("\t") for l in p.stdout.splitlines() if l and not l.startswith("@")]


def tags(f):
    t = {}
    for x in f[11:]:
        k, _, v = x.split(":", 2)
        t[k] = v
    return t


def records(path):
    return sorted((f[0], f[1], f[9], f[10]) for f in sam("samtools view " + path))


print("same_reads", 1 if records(inp) == records(out) else 0)

subprocess.run("samtools sort -n -o %s/ns.bam %s && samtools fixmate %s/ns.bam %s/fm.bam"
               % (work, out, work, work), shell=True, check=True, stderr=subprocess.DEVNULL)
ours = sam("samtools view %s/ns.bam" % work)
theirs = sam("samtools view %s/fm.bam" % work)
checked = mismatch = 0
for a, b in zip(ours, theirs):
    flag = int(a[1])
    if flag & 0x1 == 0 or flag & 0x900:
        continue
    both_mapped = flag & 0xC == 0
    if both_mapped and (a[6] != "=" or abs(int(a[3]) - int(a[7])) > 3000):
        continue
    if flag & 0xC == 0xC:
        continue
    checked += 1
    ta, tb = tags(a), tags(b)
    bad = a[6:8] != b[6:8] or ta.get("MC") != tb.get("MC") or ta.get("MQ") != tb.get("MQ")
    if both_mapped and (flag & 0x10 != 0) != (flag & 0x20 != 0):
        # Facing pairs: the forward read's start before the reverse read's
        # end; there both conventions of TLEN agree.
        if (flag & 0x10 == 0 and int(a[8]) > 0) or (flag & 0x10 and int(a[8]) < 0):
            bad = bad or a[8] != b[8]
    if not both_mapped:
        bad = bad or a[8] != b[8]
    if bad:
        mismatch += 1
        if mismatch <= 5:
            sys.stderr.write("mate fields differ:\n%s\n%s\n" % ("\t".join(a[:9] + a[11:]), "\t".join(b[:9] + b[11:])))
print("mate_checked", checked)
print("mate_mismatch", mismatch)

recs = sam("samtools view " + out)
calmd = sam("samtools calmd %s %s 2>/dev/null" % (out, ref))
nm_checked = nm_mismatch = moved = 0
for a, b in zip(recs, calmd):
    ta, tb = tags(a), tags(b)
    if "OC" in ta:
        moved += 1
    if int(a[1]) & 0x4 or "NM" not in ta:
        continue
    nm_checked += 1
    if ta["NM"] != tb.get("NM"):
        nm_mismatch += 1
        if nm_mismatch <= 5:
            sys.stderr.write("NM differs: %s %s %s %s %s\n" % (a[0], a[3], a[5], ta["NM"], tb.get("NM")))
print("nm_checked", nm_checked)
print("nm_mismatch", nm_mismatch)
print("moved", moved)

# Truth sites: (contig, 0-based reference position where the indel starts,
# "I" or "D", length, inserted bases).
sites = []
with gzip.open(truth, "rt") as f:
    for line in f:
        if line.startswith("#"):
            continue
        c, p, _, r, a = line.split("\t")[:5]
        p = int(p)  # 1-based anchor = 0-based position after it
        if len(r) > len(a):
            sites.append((c, p, "D", len(r) - len(a), ""))
        else:
            sites.append((c, p, "I", len(a) - len(r), a[1:]))


by_contig = {}
for site in sites:
    by_contig.setdefault(site[0], []).append(site)
for v in by_contig.values():
    v.sort(key=lambda s: s[1])
starts = {c: [s[1] for s in v] for c, v in by_contig.items()}


def share(path):
    carrying = spanning = 0
    for f in sam("samtools view -F 0xF04 " + path):
        if f[2] not in by_contig:
            continue
        pos = int(f[3]) - 1
        ops = [(int(l), o) for l, o in re.findall(r"(\d+)([MIDNSHP=X])", f[5])]
        end = pos + sum(l for l, o in ops if o in "MDN=X")
        v = by_contig[f[2]]
        i = bisect.bisect_left(starts[f[2]], pos + 5)
        while i < len(v) and v[i][1] + v[i][3] + 5 <= end:
            _, p, kind, n, ins = v[i]
            i += 1
            spanning += 1
            x, q = pos, 0
            for l, o in ops:
                if o in "M=X":
                    x += l
                    q += l
                elif o == "S":
                    q += l
                elif o == "D":
                    if kind == "D" and x == p and l == n:
                        carrying += 1
                    x += l
                elif o == "I":
                    if kind == "I" and x == p and l == n and f[9][q:q + l] == ins:
                        carrying += 1
                    q += l
    return carrying / max(spanning, 1)


print("share_in %.4f" % share(inp))
print("share_out %.4f" % share(out))
