#!/usr/bin/env bash
# TNfocus and VIzozeruvere2 on the same simulated tumor/normal pair
# (bench/simulate_somatic.sh) in one run, at the same thread count: wall
# time and peak memory of each, their ratio, and the accuracy of both call
# sets side by side (bench/somatic_accuracy.py after bcftools norm of calls
# and truth).  TNfocus runs its small-variant caller only (the simulated
# pair has no structural variants), and then with both callers, for the
# cost of the structural-variant evidence.  VIzozeruvere2 sets no FILTER,
# so all of its records count; TNfocus's PASS records count.  Each run is
# made REPEATS times (the two callers in turn); the ratios are those of the
# medians, and the CPU ratio is printed beside its goal (1.2), with the
# kinds of work that cost TNfocus more when the goal is not met.
#
#   bench/tnfocus_bench.sh [DIR] [GENOME_MB] [THREADS] [TUMOR_COV] [NORMAL_COV] [PURITY]
#
# Defaults: /tmp/ravelith_somatic 2 8 60 30 1.0, REPEATS 3; the driver is
# build/variant/driver unless DRIVER is set.
set -euo pipefail
source "$(dirname "$0")/somatic_bench_setup.sh"

in=(-r "$dir/ref.fa" -i "$dir/tumor.bam" -i "$dir/normal.bam")
pair=(--tumor_sample TUMOR --normal_sample NORMAL)
reps=${REPEATS:-3}
echo "input: ${mb} Mb, tumor ${tcov}x, normal ${ncov}x, purity $purity, -t $threads, $reps runs each"
# The two callers in turn, so that a change of load on a shared machine
# falls on both; each run's stage timers (on standard error) are kept.
tnfCpus=() vizoCpus=() tnfWalls=() vizoWalls=()
for ((k = 1; k <= reps; ++k)); do
  timed "TNfocus small variants -t $threads" "$driver" -t "$threads" "${in[@]}" --algo TNfocus "${pair[@]}" \
    --disable_detector sv "$dir/tnf.vcf.gz"
  tnfWalls+=("$(cat "$dir/last.txt")") tnfCpus+=("$(cat "$dir/last_cpu.txt")")
  cp "$dir/err.txt" "$dir/tnf_stages.$k.txt"
  timed "VIzozeruvere2 -t $threads" "$driver" -t "$threads" "${in[@]}" --algo VIzozeruvere2 "${pair[@]}" \
    "$dir/vizo.vcf.gz"
  vizoWalls+=("$(cat "$dir/last.txt")") vizoCpus+=("$(cat "$dir/last_cpu.txt")")
  cp "$dir/err.txt" "$dir/vizo_stages.$k.txt"
done
svCpus=()
for ((k = 1; k <= reps; ++k)); do
  timed "TNfocus with sv -t $threads" "$driver" -t "$threads" "${in[@]}" --temp_dir "$dir" --algo TNfocus \
    "${pair[@]}" "$dir/tnfsv.vcf.gz"
  svCpus+=("$(cat "$dir/last_cpu.txt")")
done
# The medians' ratios and the CPU ratio beside its goal; the CPU of each
# kind of work by the stage timers (mean over the runs; the pair-HMM
# chunks and the region work run on the pool, the pool's waiting is left
# out), and, when the goal is not met, the kinds that cost TNfocus more.
python3 - "$reps" "$dir" "${tnfWalls[*]}" "${vizoWalls[*]}" "${tnfCpus[*]}" "${vizoCpus[*]}" "${svCpus[*]}" <<'PY'
import re, statistics, sys
reps, d = int(sys.argv[1]), sys.argv[2]
tw, vw, tc, vc, sc = ([float(x) for x in a.split()] for a in sys.argv[3:8])
med = statistics.median
print('wall time ratio TNfocus small variants / VIzozeruvere2: %.3f' % (med(tw) / med(vw)))
ratio = med(tc) / med(vc)
goal = 1.2
kinds = [('activity scan', ('calc', 'tracker')), ('assembly', ('assemble_region', 'trim_region')),
         ('pair-HMM', ('pairhmm',)), ('realignment', ('realign',)),
         ('genotyping and annotation', ('call_region', 'build_variants')),
         ('reads', ('advance', 'fetch', 'fetch_ref', 'fetch_region', 'clip_region'))]
def stages(prefix):
    total = {}
    for k in range(1, reps + 1):
        for line in open('%s/%s_stages.%d.txt' % (d, prefix, k)):
            m = re.match(r'^([a-z_]+): \d+ calls ([\d.]+) user ([\d.]+) sys', line)
            if m:
                total[m.group(1)] = total.get(m.group(1), 0.0) + (float(m.group(2)) + float(m.group(3))) / reps
    return {name: sum(total.get(s, 0.0) for s in names) for name, names in kinds}
t, v = stages('tnf'), stages('vizo')
print('CPU s by stage timers        TNfocus  VIzozeruvere2')
for name, _ in kinds:
    print('  %-26s %7.2f %7.2f' % (name, t[name], v[name]))
print('TNfocus with the structural-variant stage: median CPU %.2f s (%+.2f s)' % (med(sc), med(sc) - med(tc)))
verdict = 'met'
if ratio > goal:
    extra = sorted(((t[n] - v[n], n) for n, _ in kinds), reverse=True)
    verdict = 'not met, %.2f s over it: %s' % (
        med(tc) - goal * med(vc), ', '.join('%s +%.2f s' % (n, x) for x, n in extra if x >= 0.05))
print('CPU time ratio TNfocus small variants / VIzozeruvere2: %.3f (median CPU %.2f s / %.2f s); '
      'goal CPU <= %.1fx VIzozeruvere2: %s' % (ratio, med(tc), med(vc), goal, verdict))
PY

allPass() { awk 'BEGIN { OFS = "\t" } /^#/ { print; next } { $7 = "PASS"; print }'; }
bcftools norm -f "$dir/ref.fa" "$dir/somatic.vcf.gz" -Oz -o "$dir/truth.norm.vcf.gz" 2>/dev/null
bcftools view "$dir/vizo.vcf.gz" | allPass | bcftools norm -f "$dir/ref.fa" -Oz -o "$dir/vizo.norm.vcf.gz" 2>/dev/null
bcftools norm -f "$dir/ref.fa" "$dir/tnf.vcf.gz" -Oz -o "$dir/tnf.norm.vcf.gz" 2>/dev/null
for kind in snv indel; do
  for caller in vizo tnf; do
    python3 "$top/bench/somatic_accuracy.py" "$dir/truth.norm.vcf.gz" "$dir/germline.vcf.gz" \
      "$dir/$caller.norm.vcf.gz" "$kind" > "$dir/$caller.$kind.txt"
  done
  echo "== $kind: VIzozeruvere2 | TNfocus PASS"
  paste "$dir/vizo.$kind.txt" "$dir/tnf.$kind.txt" |
    awk -F '\t' 'NR > 1 && $1 !~ /^recall_af_0/ { printf "%-18s %8s %8s\n", $1, $2, $5 }'
done
