"""Checks a traced VIzozeruvere2 run (dbgloc with level bit 4) against the
truth of a simulated tumor/normal pair.

  somatic_trace_check.py TRACE TRUTH.vcf.gz REF.fa TUMOR.bam
      For each truth variant: is it inside a traced active region ("@" line),
      and does one of that region's assembled haplotypes ("haplotype after
      assembleReads" block) carry it?  Events and truth are compared after
      normalisation against the reference (trimmed, indels left-aligned).
      A variant counts as seen when samtools finds its allele on at least 3
      tumor reads (mapping quality 20, base quality 7 or more): fewer reads
      cannot make a position active.  Prints "variants N in_region F
      with_haplotype F seen S seen_in_region F seen_with_haplotype F" and
      then one line per truth variant whose haplotype is missing ("missing
      CHROM POS REF ALT INFO alt_reads=K").
"""
import gzip
import re
import subprocess
import sys


def alt_reads(bam, chrom, pos, r, a):
    """Tumor reads showing the allele at 1-based pos (the anchor of an indel)."""
    out = subprocess.run(["samtools", "mpileup", "-q", "20", "-Q", "7", "-r", "%s:%d-%d" % (chrom, pos, pos), bam],
                         capture_output=True, text=True).stdout
    if not out:
        return 0
    bases = out.split("\t")[4]
    if len(r) == len(a):
        return sum(1 for b in bases if b.upper() == a[0].upper())
    mark = "+" if len(a) > len(r) else "-"
    return bases.count(mark + str(abs(len(a) - len(r))))


def read_fa(path):
    seqs, name, parts = {}, None, []
    for line in open(path):
        line = line.rstrip("\n")
        if line.startswith(">"):
            if name is not None:
                seqs[name] = "".join(parts)
            name, parts = line[1:].split()[0], []
        else:
            parts.append(line.upper())
    if name is not None:
        seqs[name] = "".join(parts)
    return seqs


def normalise(seq, pos, r, a):
    """0-based pos; trimmed and left-aligned (pos, ref, alt)."""
    while True:
        changed = False
        if r and a and r[-1] == a[-1]:
            r, a, changed = r[:-1], a[:-1], True
        if (not r or not a) and pos > 0:
            pos -= 1
            r, a, changed = seq[pos] + r, seq[pos] + a, True
        if not changed:
            break
    while len(r) > 1 and len(a) > 1 and r[0] == a[0]:
        r, a, pos = r[1:], a[1:], pos + 1
    return pos, r, a


def main(trace, truth, fasta, bam):
    ref = read_fa(fasta)
    regions = []  # (contig, start, end, set of normalised events)
    current = None
    in_block = False
    ev_re = re.compile(r"([^,{}/]+):(\d+)-(\d+)/([ACGTN]*)")
    for line in open(trace, errors="replace"):
        m = re.match(r"@(\S+):(\d+)-(\d+) ", line)
        if m:
            current = [m.group(1), int(m.group(2)) - 1, int(m.group(3)), set()]
            regions.append(current)
            in_block = False
            continue
        if line.startswith("haplotype after assembleReads:"):
            in_block = True
            continue
        if in_block and current is not None and re.match(r"\d+ : ", line):
            i = line.find("events=EventMap{")
            if i < 0:
                continue
            seq = ref[current[0]]
            for m in ev_re.finditer(line[i + 16:]):
                s, e = int(m.group(2)) - 1, int(m.group(3))
                current[3].add((m.group(1),) + normalise(seq, s, seq[s:e], m.group(4)))
    by_contig = {}
    for r in regions:
        by_contig.setdefault(r[0], []).append(r)
    n = inside = held = seen = seen_inside = seen_held = 0
    missing = []
    with gzip.open(truth, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            chrom, pos, r, a = c[0], int(c[1]) - 1, c[3], c[4]
            seq = ref[chrom]
            key = (chrom,) + normalise(seq, pos, r, a)
            lo, hi = key[1], key[1] + max(len(key[2]), 1)
            n += 1
            rs = [x for x in by_contig.get(chrom, []) if x[1] < hi and lo < x[2]]
            k = alt_reads(bam, chrom, pos + 1, r, a)
            ok = any(key in x[3] for x in rs)
            inside += bool(rs)
            held += ok
            if k >= 3:
                seen += 1
                seen_inside += bool(rs)
                seen_held += ok
            if not ok:
                missing.append("missing %s %d %s %s %s alt_reads=%d" % (chrom, pos + 1, r, a, c[7], k))
    print("variants %d in_region %.4f with_haplotype %.4f seen %d seen_in_region %.4f seen_with_haplotype %.4f" %
          (n, inside / max(n, 1), held / max(n, 1), seen, seen_inside / max(seen, 1), seen_held / max(seen, 1)))
    for m in missing:
        print(m)


if __name__ == "__main__":
    main(*sys.argv[1:5])
