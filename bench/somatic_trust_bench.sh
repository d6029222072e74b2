#!/usr/bin/env bash
# How far the somatic results can be trusted, on a simulated pair
# (bench/simulate_somatic.sh) made harder in two ways, beside the goals:
#
#   1. oxidation-like damage: at about SITES G/C positions of the tumor, G
#      reads T on F1R2 reads (C reads A on F2R1 reads) with probability
#      DAMAGE (default 0.4)
#      (variant/test/algo/orientation/inject_orientation_artefacts.py); the calls of
#      VIzozeruvere2, DEdozirereva and TNfocus on the damaged tumor, and
#      VIzozeruvere2's filtered by TNfilter with OrientationBias's prior
#      table and ContaminationModel's tables: SNV recall at truth AF >= 0.1,
#      indel recall at AF >= 0.2, precision, and the damaged sites left PASS;
#   2. contamination: the undamaged tumor with 1, 2, 5 and 10% of another
#      individual's reads (bench/contaminate_tumor.sh), and as it is (0%):
#      ContaminationModel's tumor-normal estimate against the truth.
#
# DEdozirereva and TNfocus write no statistics file; their calls are
# filtered by TNfilter with a statistics file that gives the genome length
# as the callable count (--input_stats).
#
#   bench/somatic_trust_bench.sh [DIR] [GENOME_MB] [THREADS] [TUMOR_COV] [NORMAL_COV] [PURITY]
#
# Defaults: /tmp/ravelith_somatic 2 8 60 30 1.0; SITES (environment) the
# damaged sites wanted (default 26), DAMAGE the share of damaged reads,
# PERCENTS the contamination levels (default "1 2 5 10"; empty: only 0%),
# CALLERS the callers run on the damaged tumor (default "VIzozeruvere2
# DEdozirereva TNfocus").  The driver is
# build/variant/driver unless DRIVER is set.
set -euo pipefail
sites=${SITES:-26}
percents=${PERCENTS-1 2 5 10}
damage=${DAMAGE:-0.4}
callers=${CALLERS:-VIzozeruvere2 DEdozirereva TNfocus}
source "$(dirname "$0")/somatic_bench_setup.sh"
echo "input: ${mb} Mb, tumor ${tcov}x, normal ${ncov}x, purity $purity, -t $threads"
python3 "$top/bench/population_vcf.py" "$dir/ref.fa" "$dir/germline.vcf.gz" "$dir/pop.vcf"
bgzip -f "$dir/pop.vcf" && tabix -f -p vcf "$dir/pop.vcf.gz"
tn=(--tumor_sample TUMOR --normal_sample NORMAL)

# --- 1. the damaged tumor
dmg=$dir/damaged_${sites}_$damage
mkdir -p "$dmg"
if [ ! -s "$dmg/tumor.bam.bai" ]; then
  gc=$(grep -v '^>' "$dir/ref.fa" | tr -cd 'GCgc' | wc -c)
  rate=$(python3 -c "print($sites / $gc)")
  samtools view -h "$dir/tumor.bam" |
    python3 "$top/variant/test/algo/orientation/inject_orientation_artefacts.py" "$dir/ref.fa" "$rate" "$damage" "$dmg/sites.tsv" |
    samtools view -b -o "$dmg/tumor.bam" -
  samtools index "$dmg/tumor.bam"
fi
echo "damaged sites: $(grep -vc '^#' "$dmg/sites.tsv" || true)"
in=(-r "$dir/ref.fa" -i "$dmg/tumor.bam" -i "$dir/normal.bam")
timed "OrientationBias" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dmg/tumor.bam" --algo OrientationBias \
  --tumor_sample TUMOR "$dmg/priors.tsv"
timed "ContaminationModel (damaged)" "$driver" -t "$threads" "${in[@]}" --algo ContaminationModel "${tn[@]}" \
  -v "$dir/pop.vcf.gz" --tumor_segments "$dmg/segments.tsv" "$dmg/contamination.tsv"
length=$(awk '{ s += $2 } END { print s }' "$dir/ref.fa.fai")
printf 'statistic\tvalue\ncallable\t%s\n' "$length" > "$dmg/genome.stats"
tables=(--orientation_priors "$dmg/priors.tsv" --contamination "$dmg/contamination.tsv"
  --tumor_segments "$dmg/segments.tsv")
for caller in $callers; do
  out=$dmg/$caller.vcf.gz
  case $caller in
    VIzozeruvere2) extra=(--germline_vcf "$dir/pop.vcf.gz"); stats=() ;;
    *) extra=(); stats=(--input_stats "$dmg/genome.stats") ;;
  esac
  timed "$caller" "$driver" -t "$threads" "${in[@]}" --algo "$caller" "${tn[@]}" "${extra[@]}" "$out"
  rm -f "$dmg/$caller.filtered.vcf.gz"
  ( timed "TNfilter on $caller" "$driver" -t "$threads" -r "$dir/ref.fa" --algo TNfilter -v "$out" "${tn[@]}" \
    "${tables[@]}" "${stats[@]}" "$dmg/$caller.filtered.vcf.gz" ) || echo "TNfilter on $caller failed"
done

norm_vcf "$dir/ref.fa" "$dir/somatic.vcf.gz" "$dmg/truth.norm.vcf.gz"
measure() {  # VCF KIND MEASURE
  python3 "$top/bench/somatic_accuracy.py" "$dmg/truth.norm.vcf.gz" "$dir/germline.vcf.gz" "$1" "$2" |
    awk -v m="$3" '$1 == m { printf "%s (%s %s %s)", $2, $3, $4, $5 }'
}
# PASS records at damaged sites with the damaged base as ALT.
damaged_pass() {  # VCF
  python3 - "$dmg/sites.tsv" "$1" <<'PYEOF'
import gzip, sys
sites = set()
for line in open(sys.argv[1]):
    if line.startswith("#"):
        continue
    f = line.split("\t")
    sites.add((f[0], int(f[1]), f[3]))
n = 0
for line in gzip.open(sys.argv[2], "rt"):
    if line.startswith("#"):
        continue
    f = line.split("\t")
    if f[6] == "PASS" and any((f[0], int(f[1]), a) in sites for a in f[4].split(",")):
        n += 1
print("%d of %d" % (n, len(sites)))
PYEOF
}
row() {  # LABEL VCF GOAL
  if [ ! -s "$2" ]; then printf '%-30s | no calls (see above) | goal: %s\n' "$1" "$3"; return; fi
  printf '%-30s | SNV recall AF>=0.1 %s | indel recall AF>=0.2 %s | precision %s | damaged sites PASS %s | goal: %s\n' \
    "$1" "$(measure "$2" snv recall_af_ge_0.1)" "$(measure "$2" indel recall_af_ge_0.2)" \
    "$(measure "$2" all precision)" "$(damaged_pass "$2")" "$3"
}
echo "== accuracy on the damaged tumor"
for caller in $callers; do
  norm_vcf "$dir/ref.fa" "$dmg/$caller.vcf.gz" "$dmg/$caller.all.vcf.gz" all
  norm_vcf "$dir/ref.fa" "$dmg/$caller.vcf.gz" "$dmg/$caller.pass.vcf.gz"
  rm -f "$dmg/$caller.filtered.norm.vcf.gz"
  [ -s "$dmg/$caller.filtered.vcf.gz" ] && norm_vcf "$dir/ref.fa" "$dmg/$caller.filtered.vcf.gz" "$dmg/$caller.filtered.norm.vcf.gz"
  case $caller in
    VIzozeruvere2)
      row "VIzozeruvere2, all records" "$dmg/$caller.all.vcf.gz" "keep (0.982, 1.000, 0.920)"
      row "+ OrientationBias/Cont./TNfilter" "$dmg/$caller.filtered.norm.vcf.gz" \
        "at most 1 damaged site PASS, SNV recall loss <= 0.005" ;;
    *)
      row "$caller, its PASS" "$dmg/$caller.pass.vcf.gz" "its calls filtered, or said not to be"
      row "$caller + TNfilter" "$dmg/$caller.filtered.norm.vcf.gz" "as VIzozeruvere2 + TNfilter" ;;
  esac
done

# --- 2. contamination
echo "== ContaminationModel estimate, tumor-normal and tumor-only (goal: within 0.5 point)"
estimate() {  # TUMOR_BAM OUT_DIR [tumor-only]
  local normal=(-i "$dir/normal.bam") samples=("${tn[@]}") tag=tn
  if [ "${3:-}" = tumor-only ]; then normal=(); samples=(--tumor_sample TUMOR); tag=to; fi
  timed "ContaminationModel" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$1" "${normal[@]}" \
    --algo ContaminationModel "${samples[@]}" -v "$dir/pop.vcf.gz" --tumor_segments "$2/segments_$tag.tsv" \
    "$2/contamination_$tag.tsv" >/dev/null
  awk '$1 == "TUMOR" { printf "%5.2f%% (+/- %.2f)", 100 * $2, 100 * $3 }' "$2/contamination_$tag.tsv"
}
mkdir -p "$dir/contaminated_0"
for pct in 0 $percents; do
  [ "$pct" = 0 ] || "$top/bench/contaminate_tumor.sh" "$dir" "$pct" "$threads" "$tcov"
  bam=$dir/contaminated_$pct/tumor.bam
  [ "$pct" = 0 ] && bam=$dir/tumor.bam
  printf '%-4s tumor-normal %s   tumor-only %s\n' "$pct%" "$(estimate "$bam" "$dir/contaminated_$pct")" \
    "$(estimate "$bam" "$dir/contaminated_$pct" tumor-only)"
done
