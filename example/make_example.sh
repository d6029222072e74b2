#!/usr/bin/env bash
# Rebuilds the example data set from Debian packages:
#   ref.fa(.fai)      three contigs cut from the C. elegans sequence shipped in
#                     htslib-test (/usr/share/htslib-test/test/ce.fa)
#   reads.bam(.bai)   2x100 paired reads simulated with art_illumina, aligned
#                     with bwa mem (read group "ex1", sample "EX1"), sorted
#   reads2.bam(.bai)  a second, smaller sample ("ex2", "EX2") for multi-input runs
#   region.bed        a few intervals for the example job
# A few pairs come from a stretch absent from ref.fa, so some reads stay unmapped.
# Simulation uses fixed seeds, so a rerun gives the same reads.  Everything is
# made inside a temporary directory under relative names, so that the @PG
# command lines of the BAM files name no path of the machine that built them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=/usr/share/htslib-test/test/ce.fa
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

samtools faidx "$src" CHROMOSOME_I:200001-320000 | sed 's/^>.*/>chrA/' >  ref.fa
samtools faidx "$src" CHROMOSOME_I:500001-560000 | sed 's/^>.*/>chrB/' >> ref.fa
samtools faidx "$src" CHROMOSOME_MtDNA            | sed 's/^>.*/>chrM/' >> ref.fa
samtools faidx "$src" CHROMOSOME_I:800001-803000 | sed 's/^>.*/>absent/' > absent.fa
samtools faidx ref.fa

simulate() { # name fold seed reference
  art_illumina -q -ss HS25 -i "$4" -p -l 100 -f "$2" -m 350 -s 40 -rs "$3" -na -o "$1_" >/dev/null
}
align() { # prefix rg sample out
  bwa mem -v 1 -t 4 -R "@RG\tID:$2\tSM:$3\tPL:ILLUMINA\tLB:$2lib" ref.fa \
      "$1_1.fq" "$1_2.fq" 2>/dev/null
}

bwa index ref.fa 2>/dev/null
simulate s1 15 11 ref.fa
simulate u1 4 12 absent.fa
cat u1_1.fq >> s1_1.fq; cat u1_2.fq >> s1_2.fq
align s1 ex1 EX1 | samtools sort -@4 -o reads.bam - 2>/dev/null
samtools index reads.bam

simulate s2 5 21 ref.fa
align s2 ex2 EX2 | samtools sort -@4 -o reads2.bam - 2>/dev/null
samtools index reads2.bam

printf 'chrA\t1000\t5000\nchrA\t40000\t60500\nchrB\t10000\t20000\nchrM\t0\t5000\n' > region.bed
cp ref.fa ref.fa.fai reads.bam reads.bam.bai reads2.bam reads2.bam.bai region.bed "$here/"
ls -la "$here"
