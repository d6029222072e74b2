#!/usr/bin/env bash
# Wall and CPU time of CNV's panel-of-normals creation (--create_pon from a
# read-count table) against CNVkit's `cnvkit reference` building its pooled
# reference from the same counts of the same normal samples.
#
#   bench/cnv_pon_bench.sh [driver] [targets] [samples]
#
# Defaults: 180,000 targets (an exome's exons) and 40 normal samples, the
# size of a real panel.  The counts follow a capture model (a per-target
# efficiency shared by all samples, two per-target covariates whose effect
# differs from sample to sample, Poisson-like noise around some 150 reads
# per target), written once in $BENCH_DIR (default /tmp/ravelith-pon-bench)
# as our read-count table and as CNVkit's per-sample .cnn files (depth = reads
# x 100 bases / target length; no antitargets).  Both sides are
# single-threaded: the panel is built on the driver's main thread (-t 1 given
# for clarity) and CNVkit has no threads of its own.  CNVkit runs without GC,
# repeat-mask and edge corrections (the simulation has none), so both build a
# panel from the same numbers.  On a loaded machine compare the CPU times.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-${DRIVER:-$top/build-release/variant/driver}}
[ -x "$driver" ] || driver=$top/build/variant/driver
ntargets=${2:-180000}
nsamples=${3:-40}
dir=${BENCH_DIR:-/tmp/ravelith-pon-bench}
[ -x "$driver" ] || { echo "driver not found: $driver" >&2; exit 1; }
driver=$(cd "$(dirname "$driver")" && pwd)/$(basename "$driver")
for tool in cnvkit samtools; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/setup.sh installs it)" >&2; exit 1; }
done
mkdir -p "$dir"
data=$dir/t${ntargets}_s${nsamples}

if [ ! -f "$data/.made" ]; then
  rm -rf "$data"
  mkdir -p "$data/cnn"
  /usr/bin/python3 - "$data" "$ntargets" "$nsamples" <<'PYEOF'
import math, random, sys
d, nt, ns = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(11)
# Targets of 150 to 250 bases, 200 to 400 apart, spread over 4 contigs.
per = (nt + 3) // 4
targets, contigs = [], []
for c in range(4):
    name, pos = "chr%d" % (c + 1), 1000
    for _ in range(min(per, nt - len(targets))):
        size = rng.randint(150, 250)
        targets.append((name, pos, pos + size, "T%d" % len(targets), math.exp(rng.gauss(0, 0.4)),
                        rng.gauss(0, 1), rng.gauss(0, 1)))
        pos += size + rng.randint(200, 400)
    contigs.append((name, pos + 1000))
with open(d + "/ref.fa", "w") as f:
    line = "A" * 60 + "\n"
    for name, length in contigs:
        f.write(">%s\n" % name)
        f.write(line * (length // 60))
        f.write("A" * (length % 60) + "\n")
samples = [("N%d" % (i + 1), rng.uniform(0.7, 1.3), rng.gauss(0, 0.35), rng.gauss(0, 0.2)) for i in range(ns)]
columns = []
for name, depth, b, c in samples:
    col = []
    for _, start, stop, _, eff, x, y in targets:
        lam = 0.75 * (stop - start) * eff * depth * math.exp(b * x + c * y)
        col.append(max(0, int(round(rng.gauss(lam, math.sqrt(lam))))))
    columns.append(col)
with open(d + "/counts.tsv", "w") as f:
    f.write("contig\tstart\tstop\tname\t" + "\t".join(s[0] for s in samples) + "\n")
    for i, t in enumerate(targets):
        f.write("%s\t%d\t%d\t%s\t" % t[:4] + "\t".join(str(col[i]) for col in columns) + "\n")
for (name, _, _, _), col in zip(samples, columns):
    with open("%s/cnn/%s.targetcoverage.cnn" % (d, name), "w") as f:
        f.write("chromosome\tstart\tend\tgene\tdepth\tlog2\n")
        for i, t in enumerate(targets):
            depth = col[i] * 100.0 / (t[2] - t[1])
            f.write("%s\t%d\t%d\t%s\t%.4f\t%.4f\n" % (t[0], t[1], t[2], t[3], depth,
                                                     math.log2(depth) if depth > 0 else -20.0))
    with open("%s/cnn/%s.antitargetcoverage.cnn" % (d, name), "w") as f:
        f.write("chromosome\tstart\tend\tgene\tdepth\tlog2\n")
PYEOF
  samtools faidx "$data/ref.fa"
  touch "$data/.made"
fi

timed() {
  # Prints "wall user+sys" seconds of the command.
  local log=$1
  shift
  /usr/bin/time -f "%e %U %S" -o "$log.time" "$@" >"$log" 2>&1 || { tail -20 "$log" >&2; exit 1; }
  awk '{printf "%.2f %.2f\n", $1, $2 + $3}' "$log.time"
}

cd "$data"
rm -f pon.h5 reference.cnn
read -r our_wall our_cpu < <(timed "$dir/driver.log" "$driver" -t 1 -r ref.fa --algo CNV --coverage counts.tsv \
  --create_pon pon.h5)
read -r kit_wall kit_cpu < <(timed "$dir/cnvkit.log" cnvkit reference cnn/*.cnn --no-gc --no-rmask --no-edge \
  -o reference.cnn)
[ -s pon.h5 ] && [ -s reference.cnn ] || { echo "a panel is missing" >&2; exit 1; }
eigen=$(grep -o 'SVD is done with [0-9]* eigen-samples' "$dir/driver.log" | grep -o '[0-9]*' || true)
echo "panel of $nsamples normals over $ntargets targets ($eigen eigen-samples kept)"
printf "%-28s wall %8.2f s  cpu %8.2f s\n" "CNV --create_pon" "$our_wall" "$our_cpu" "cnvkit reference" "$kit_wall" "$kit_cpu"
awk -v a="$our_cpu" -v b="$kit_cpu" -v c="$our_wall" -v d="$kit_wall" \
  'BEGIN { printf "ratio (cnvkit / ours): cpu %.2f, wall %.2f\n", b / a, d / c }'
