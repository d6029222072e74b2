#!/usr/bin/env bash
# Zuvurerove against bcftools mpileup | call -m and freebayes on a simulated
# 30x diploid sample with a known truth set: wall time, peak memory and
# SNP / indel precision, recall and F1 of all three at the same thread
# count, and Zuvurerove's wall time over the faster peer's.
#
#   bench/zuvurerove_bench.sh [DIR] [GENOME_MB] [COVERAGE] [THREADS]
#
# The sample (simulate_sample.sh "long": SNPs, indels up to 50 bases and
# repeat-unit changes in homopolymers and tandem repeats; 2x150 reads, bwa
# mem) is made once in DIR (default /tmp/ravelith-zuvurerove, 4 Mb, 30x,
# 8 threads).  The peers have no threads of their own for calling: the
# genome is cut into THREADS equal stretches called side by side (xargs
# -P) and the parts concatenated; their memory is that of the largest
# process.  Every call set and the truth are normalised with bcftools norm
# and compared by CHROM, POS, REF and ALT (truth_accuracy.py).  The driver
# is build/variant/driver unless DRIVER is set; SKIP_FREEBAYES=1 leaves
# freebayes out.  Each caller runs RUNS times (default 3), alternating, and
# its median wall and CPU time (user + system) count, as the machine may be
# shared.  The wall ratio is printed beside its goal (GOAL, default 0.25 of
# the faster peer): met, or not met with Zuvurerove's largest stages by CPU
# time from its stage-timer report.  The machine's load average is printed
# beside the figures: on a shared machine a caller's wall time follows its
# share of the processors.  Writes DIR/accuracy.tsv, DIR/speed.tsv
# and DIR/zuvurerove.stages (the report of its last run).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-/tmp/ravelith-zuvurerove}
mb=${2:-4}
cov=${3:-30}
threads=${4:-8}
driver=${DRIVER:-$top/build/variant/driver}
source "$top/bench/lib.sh"
require_driver "$driver"
require_tools art_illumina bwa samtools bcftools bgzip tabix python3
key="$mb $cov long"
if [ ! -s "$dir/sample.bam.bai" ] || [ "$(cat "$dir/key" 2>/dev/null)" != "$key" ]; then
  echo "simulating a ${mb} Mb diploid genome at ${cov}x in $dir" >&2
  rm -rf "$dir"
  "$top/bench/simulate_sample.sh" "$dir" "$mb" "$cov" "$threads" long >&2
  echo "$key" > "$dir/key"
fi
cd "$dir"
# THREADS stretches of about equal length over the contigs.
python3 - "$threads" > regions.txt <<'PY'
import sys
n = int(sys.argv[1])
contigs = [(l.split("\t")[0], int(l.split("\t")[1])) for l in open("ref.fa.fai")]
total = sum(c[1] for c in contigs)
step = (total + n - 1) // n
for name, length in contigs:
    for s in range(0, length, step):
        print("%s:%d-%d" % (name, s + 1, min(s + step, length)))
PY

runs=${RUNS:-3}
goal=${GOAL:-0.25}
# One run of a caller: "<label>\t<wall s>\t<cpu s>\t<peak MB>" into runs.tsv.
timed() {
  local label=$1; shift
  /usr/bin/time -f "%e %M %U %S" -o time.txt "$@" >/dev/null 2>err.txt || {
    cat err.txt >&2; echo "$label failed" >&2; exit 1; }
  read -r secs kb user sys < time.txt
  printf '%s\t%s\t%s\t%d\n' "$label" "$secs" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" \
    $(( kb / 1024 )) >> runs.tsv
}
: > runs.tsv
load_before=$(cut -d' ' -f1 /proc/loadavg)
callers="zuvurerove bcftools"
if [ "${SKIP_FREEBAYES:-0}" != 1 ] && command -v freebayes >/dev/null; then
  callers="$callers freebayes"
fi
for ((run = 0; run < runs; run++)); do
  timed zuvurerove "$driver" -t "$threads" -r ref.fa -i sample.bam --algo Zuvurerove zuvurerove.vcf.gz
  cp err.txt zuvurerove.stages
  timed bcftools bash -c "mkdir -p parts && rm -f parts/*
    xargs -P $threads -I R sh -c 'bcftools mpileup -r R -f ref.fa -a AD,DP sample.bam 2>/dev/null |
      bcftools call -m -v -Oz -o \"parts/bcf_\$(echo R | tr :- __).vcf.gz\" 2>/dev/null' < regions.txt
    bcftools concat -Oz -o bcftools.vcf.gz \$(sed 's/[:-]/_/g; s/^/parts\/bcf_/; s/\$/.vcf.gz/' regions.txt)"
  case " $callers " in *" freebayes "*)
    timed freebayes bash -c "mkdir -p parts
      xargs -P $threads -I R sh -c 'freebayes -r R -f ref.fa sample.bam > \"parts/fb_\$(echo R | tr :- __).vcf\" 2>/dev/null' < regions.txt
      bcftools concat -Oz -o freebayes.vcf.gz \$(sed 's/[:-]/_/g; s/^/parts\/fb_/; s/\$/.vcf/' regions.txt)" ;;
  esac
done
args=""
for c in truth $callers; do
  bcftools norm -f ref.fa -m -any "$c.vcf.gz" 2>/dev/null | bcftools norm -f ref.fa -d exact 2>/dev/null |
    bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t%QUAL\t[%GT]\n' > "$c.norm.tsv"
  [ "$c" = truth ] || args="$args $c=$c.norm.tsv"
done
echo "sample: ${mb} Mb, ${cov}x, -t $threads, median of $runs runs" \
  "(machine load $load_before before, $(cut -d' ' -f1 /proc/loadavg) after, on $(nproc) processors)"
python3 - "$goal" <<'PY'
import re, statistics, sys
goal = float(sys.argv[1])
runs = {}
for line in open("runs.tsv"):
    label, wall, cpu, mb = line.split("\t")
    runs.setdefault(label, []).append((float(wall), float(cpu), int(mb)))
with open("speed.tsv", "w") as out:
    out.write("caller\twall_s\tcpu_s\tpeak_MB\n")
    t = {}
    for label, rs in runs.items():
        t[label] = statistics.median(r[0] for r in rs)
        out.write("%s\t%.2f\t%.2f\t%d\n" % (label, t[label], statistics.median(r[1] for r in rs), max(r[2] for r in rs)))
print(open("speed.tsv").read().replace("\t", "  "), end="")
peers = [v for k, v in t.items() if k != "zuvurerove"]
ratio = t["zuvurerove"] / min(peers)
line = "wall time Zuvurerove / faster peer: %.3f (goal %.2f of the faster peer: " % (ratio, goal)
if ratio <= goal:
    print(line + "met)")
else:
    # The stages that do the work (not those that hold others or wait).
    leaves = {"advance", "calc", "assemble_region", "fg_assemble", "trim_region", "pairhmm", "realign",
              "call_region", "clip_region", "fetch_region", "fetch_ref", "calc_inactive", "build_variants"}
    cost = {}
    for l in open("zuvurerove.stages"):
        m = re.match(r'^"?([^":]+)"?: (\d+) calls (\d+\.\d+) user (\d+\.\d+) sys', l)
        if m and m.group(1) in leaves:
            cost[m.group(1)] = float(m.group(3)) + float(m.group(4))
    top = sorted(cost.items(), key=lambda kv: -kv[1])[:3]
    print(line + "not met; largest stages by CPU: %s)" % ", ".join("%s %.2f s" % kv for kv in top))
PY
python3 "$top/bench/truth_accuracy.py" truth.norm.tsv $args | tee accuracy.tsv
