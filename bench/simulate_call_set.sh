#!/usr/bin/env bash
# A large simulated call set for the call-set report benchmarks
# (bench/variant_report_bench.sh, bench/variant_evaluator_bench.sh):
# `records` calls of every class (SNPs, multi-allelic SNPs, insertions,
# deletions, complex indels, MNPs) about 100 bases apart over a random
# 4-contig reference, `samples` samples with all genotype kinds (hom-ref,
# het, hom-var, no-call, phased, second-allele), a dbSNP holding about half
# the call positions and sites of its own, and a recalibration VCF (and its
# table for bcftools annotate) with one record per call.
#
#   bench/simulate_call_set.sh DIR RECORDS SAMPLES THREADS
#
# Writes DIR/ref.fa(.fai, .dict), calls.vcf.gz, dbsnp.vcf.gz, recal.vcf.gz,
# recal.tab.gz, recal.hdr and DIR/made ("RECORDS SAMPLES"); does nothing
# when DIR/made already names the same set.
set -euo pipefail
dir=$1 records=$2 samples=$3 threads=$4
mkdir -p "$dir"
[ "$(cat "$dir/made" 2>/dev/null)" = "$records $samples" ] && exit 0
echo "simulating $records calls, $samples samples in $dir" >&2
python3 - "$dir" "$records" "$samples" <<'EOF'
import os, random, sys
out, n, ns = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(20261213)
ACGT = b"ACGT"
ncontig = 4
clen = max(20000, n * 100 // ncontig)
per = n // ncontig
seqs = []
with open(os.path.join(out, "ref.fa"), "wb") as f:
    for c in range(ncontig):
        s = bytes(ACGT[b & 3] for b in os.urandom(clen))
        seqs.append(s.decode())
        f.write(b">chr%d\n" % (c + 1))
        for i in range(0, clen, 60):
            f.write(s[i:i + 60] + b"\n")
head = "##fileformat=VCFv4.2\n" + "".join(
    "##contig=<ID=chr%d,length=%d>\n" % (c + 1, clen) for c in range(ncontig))
head += ('##FILTER=<ID=LowQual,Description="low">\n'
         '##INFO=<ID=END,Number=1,Type=Integer,Description="end">\n'
         '##INFO=<ID=VQSLOD,Number=1,Type=Float,Description="lod">\n'
         '##INFO=<ID=culprit,Number=1,Type=String,Description="worst">\n'
         '##FORMAT=<ID=GT,Number=1,Type=String,Description="g">\n'
         '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="a">\n')
cols = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"
calls = open(os.path.join(out, "calls.vcf"), "w")
db = open(os.path.join(out, "dbsnp.vcf"), "w")
recal = open(os.path.join(out, "recal.vcf"), "w")
tab = open(os.path.join(out, "recal.tab"), "w")  # the same, for bcftools annotate
calls.write(head + cols + "\tFORMAT\t" + "\t".join("S%d" % (s + 1) for s in range(ns)) + "\n")
db.write(head + cols + "\n")
recal.write(head + cols + "\n")
def other(*no):
    while True:
        a = "ACGT"[rng.randrange(4)]
        if a not in no:
            return a
for c in range(ncontig):
    seq, chrom = seqs[c], "chr%d" % (c + 1)
    step = (clen - 100) / per
    dbl = {}
    for i in range(per):
        pos = 40 + int(i * step)
        base = seq[pos - 1]
        ref, alt, nalt = base, None, 1
        k = rng.random()
        if k < 0.45:
            alt = other(base)
        elif k < 0.55:
            a1 = other(base); alt = a1 + "," + other(base, a1); nalt = 2
        elif k < 0.68:
            alt = base + seq[pos + 5:pos + 6 + rng.randrange(4)]
        elif k < 0.81:
            ref = seq[pos - 1:pos + 1 + rng.randrange(4)]; alt = base
        elif k < 0.87:
            ref = seq[pos - 1:pos + 2]; alt = other(base) + "T"
        elif k < 0.92:
            alt = base + "T," + base + "TT"; nalt = 2
        else:
            ref = seq[pos - 1:pos + 1]; alt = other(ref[0]) + other(ref[1])
        f = rng.random()
        filt = "LowQual" if f < 0.1 else "PASS" if f < 0.55 else "."
        gts, carrier = [], False
        for s in range(ns):
            g = rng.random()
            gt = "0/0" if g < 0.3 else "0/1" if g < 0.6 else "1/1" if g < 0.8 else "./." if g < 0.9 else "0|1"
            if nalt == 2 and rng.random() < 0.4:
                gt = "1/2" if rng.random() < 0.5 else "0/2"
            carrier |= gt not in ("0/0", "./.")
            gts.append(gt)
        # Every record carried: Picard counts a record that only has
        # no-calls and hom-refs, we do not.
        if not carrier:
            gts[0] = "0/1"
        smp = "\t".join(g + ":" + ",".join(str(rng.randrange(30)) for _ in range(nalt + 1)) for g in gts)
        calls.write("%s\t%d\t.\t%s\t%s\t50\t%s\t.\tGT:AD\t%s\n" % (chrom, pos, ref, alt, filt, smp))
        lod = rng.gauss(2, 3)
        recal.write("%s\t%d\t.\tN\t<VQSR>\t.\t.\tEND=%d;VQSLOD=%.4f;culprit=QD\n"
                    % (chrom, pos, pos + len(ref) - 1, lod))
        tab.write("%s\t%d\t%.4f\tQD\n" % (chrom, pos, lod))
        d = rng.random()
        if d < 0.3:
            dbl[pos] = "%s\t%d\trs%d\t%s\t%s\t.\t.\t." % (chrom, pos, pos, ref, alt)
        elif d < 0.4 and len(ref) == 1 and len(alt) == 1:
            dbl[pos] = "%s\t%d\trs%d\t%s\t%sG\t.\t.\t." % (chrom, pos, pos, base, base)
        elif d < 0.5 and pos - 2 not in dbl:
            dbl[pos - 2] = "%s\t%d\trs%d\t%s\t%s\t.\t.\t." % (chrom, pos - 2, pos - 2, seq[pos - 3:pos + 1], seq[pos - 3])
        elif d < 0.6:
            dbl[pos + 7] = "%s\t%d\trs%d\t%s\t%s\t.\t.\t." % (chrom, pos + 7, pos + 7, seq[pos + 6], other(seq[pos + 6]))
    for p in sorted(dbl):
        db.write(dbl[p] + "\n")
for fh in (calls, db, recal, tab):
    fh.close()
EOF
for f in calls dbsnp recal; do
  bgzip -f -@ "$threads" "$dir/$f.vcf" && tabix -f -p vcf "$dir/$f.vcf.gz"
done
bgzip -f "$dir/recal.tab" && tabix -f -s1 -b2 -e2 "$dir/recal.tab.gz"
printf '##INFO=<ID=VQSLOD,Number=1,Type=Float,Description="lod">\n##INFO=<ID=culprit,Number=1,Type=String,Description="worst">\n' > "$dir/recal.hdr"
samtools faidx "$dir/ref.fa"
samtools dict -o "$dir/ref.dict" "$dir/ref.fa"
echo "$records $samples" > "$dir/made"
