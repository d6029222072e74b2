#!/usr/bin/env bash
# Mixes PERCENT of another individual's reads into the tumor of a simulated
# pair (bench/simulate_somatic.sh, with DIR/pop.vcf.gz from
# bench/population_vcf.py): the contaminant's genotypes are drawn from the
# population allele frequencies at every population SNV site, its reads
# simulated by art_illumina (2x150) and aligned by bwa mem under the tumor's
# read group.  Writes DIR/contaminated_PERCENT/tumor.bam (+ .bai) and
# contaminant_only.txt (the sites where only the contaminant carries the
# allele); kept between runs.
#
#   bench/contaminate_tumor.sh DIR PERCENT THREADS TUMOR_COV
set -euo pipefail
dir=$1
pct=$2
threads=$3
tcov=$4
mix=$dir/contaminated_$pct
source "$(dirname "$0")/lib.sh"
mkdir -p "$mix"
if [ ! -s "$mix/tumor.bam.bai" ]; then
  # The contaminant's two haplotypes (SNVs of the population VCF only) and
  # the sites where it carries an allele the patient lacks.
  bench_python - "$dir" "$mix" <<'PYEOF'
import gzip, random, sys
from fasta_io import read_fa, write_fa
d, m = sys.argv[1], sys.argv[2]
rng = random.Random(91)
order, seqs = read_fa(d + "/ref.fa")
patient = set()
for line in gzip.open(d + "/germline.vcf.gz", "rt"):
    if not line.startswith("#"):
        f = line.split("\t")
        patient.add((f[0], int(f[1]), f[3], f[4]))
haps = [{c: list(s) for c, s in seqs.items()} for _ in range(2)]
with open(m + "/contaminant_only.txt", "w") as out:
    for line in gzip.open(d + "/pop.vcf.gz", "rt"):
        if line.startswith("#"):
            continue
        c, p, _, r, a, _, _, info = line.rstrip("\n").split("\t")[:8]
        if len(r) != 1 or len(a) != 1:
            continue
        af = float(info.split("AF=")[1].split(";")[0])
        carried = False
        for h in haps:
            if rng.random() < af:
                h[c][int(p) - 1] = a
                carried = True
        if carried and (c, int(p), r, a) not in patient:
            out.write("%s\t%s\t%s\t%s\n" % (c, p, r, a))
for i, h in enumerate(haps):
    write_fa("%s/contaminant%d.fa" % (m, i), order, {c: "".join(s) for c, s in h.items()})
PYEOF
  cov=$(python3 -c "print($tcov * $pct / (100 - $pct) / 2)")
  rm -f "$mix/c_1.fq" "$mix/c_2.fq"
  for i in 0 1; do
    simulate_reads "$mix/contaminant$i.fa" "$cov" $((9100 + i)) "c${i}_" "$mix/c"
  done
  bwa mem -v 1 -t "$threads" -R "@RG\tID:tumor\tSM:TUMOR\tPL:ILLUMINA\tLB:lib_tumor" "$dir/ref.fa" \
    "$mix/c_1.fq" "$mix/c_2.fq" 2>/dev/null | samtools sort -@2 -o "$mix/contaminant.bam" - 2>/dev/null
  samtools merge -f -c -p -o "$mix/tumor.bam" "$dir/tumor.bam" "$mix/contaminant.bam"
  samtools index "$mix/tumor.bam"
  rm -f "$mix"/art_?.fq "$mix"/c_?.fq "$mix"/contaminant?.fa "$mix/contaminant.bam"
fi
