#!/usr/bin/env bash
# A simulated diploid sample with its truth set, for tests and benchmarks
# of the germline callers: the genome of simulate_diploid.sh (SNPs and 1 to
# 10 base indels, a third homozygous), 2x150 reads from both haplotypes
# (art_illumina, half the coverage each) aligned with bwa mem.
#
#   bench/simulate_sample.sh DIR [GENOME_MB] [COVERAGE] [THREADS] [long]
#
# "long" adds indels up to 50 bases and repeat-unit changes in homopolymer
# and tandem repeat stretches (see simulate_diploid.sh).
# Writes DIR/ref.fa (+ .fai and bwa index), DIR/sample.bam (+ .bai, read
# group SM:TRUTH) and DIR/truth.vcf.gz (+ .tbi).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/simulate_diploid.sh"
dir=$1
mb=${2:-1}
cov=${3:-30}
threads=${4:-2}
kind=${5:-}
source "$top/bench/lib.sh"
require_tools art_illumina bwa samtools bgzip tabix python3
mkdir -p "$dir"
simulate_diploid_genome "$dir" "$mb" "$kind"
samtools faidx "$dir/ref.fa"
bwa index "$dir/ref.fa" 2>/dev/null
half=$(python3 -c "print($cov / 2)")
art_illumina -q -ss HS25 -i "$dir/hapA.fa" -p -l 150 -f "$half" -m 400 -s 50 -rs 361 -na -o "$dir/a_" >/dev/null
art_illumina -q -ss HS25 -i "$dir/hapB.fa" -p -l 150 -f "$half" -m 400 -s 50 -rs 362 -na -o "$dir/b_" >/dev/null
cat "$dir/a_1.fq" "$dir/b_1.fq" > "$dir/r_1.fq"
cat "$dir/a_2.fq" "$dir/b_2.fq" > "$dir/r_2.fq"
bwa mem -v 1 -t "$threads" -R '@RG\tID:truth\tSM:TRUTH\tPL:ILLUMINA\tLB:lib1' "$dir/ref.fa" \
    "$dir/r_1.fq" "$dir/r_2.fq" 2>/dev/null | samtools sort -@2 -m 384M -o "$dir/sample.bam" - 2>/dev/null
samtools index "$dir/sample.bam"
rm -f "$dir"/a_*.fq "$dir"/b_*.fq "$dir"/r_*.fq "$dir"/hapA.fa "$dir"/hapB.fa
bgzip -f "$dir/truth.vcf"
tabix -f -p vcf "$dir/truth.vcf.gz"
