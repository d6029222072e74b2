#!/usr/bin/env bash
# Time of CNV's calling step (--coverage with --pon: tangent normalisation,
# circular binary segmentation, calls) on an exome-sized panel, beside
# DNAcopy's smooth.CNA + segment() (Debian r-bioc-dnacopy, through Rscript)
# on the same tangent-normalised ratios, and whether their segments agree.
#
#   bench/cnv_segment_bench.sh [driver] [targets]
#
# Default 180,000 targets over 4 contigs.  Read counts follow a capture
# model (per-target efficiency, two covariates with per-sample effects,
# Poisson-like noise around some 150 reads per target) for 10 normals and a
# tumor with 40 copy-number changes of 50 to 3,000 targets.  Data go to
# $BENCH_DIR (default /tmp/ravelith-segment-bench).  Both sides are
# single-threaded; on a loaded machine compare the CPU times.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-${DRIVER:-$top/build-release/variant/driver}}
[ -x "$driver" ] || driver=$top/build/variant/driver
ntargets=${2:-180000}
dir=${BENCH_DIR:-/tmp/ravelith-segment-bench}
[ -x "$driver" ] || { echo "driver not found: $driver" >&2; exit 1; }
driver=$(cd "$(dirname "$driver")" && pwd)/$(basename "$driver")
for tool in Rscript python3 samtools; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/setup.sh installs it)" >&2; exit 1; }
done
data=$dir/t$ntargets
mkdir -p "$data"
if [ ! -f "$data/.made" ]; then
  python3 - "$data" "$ntargets" <<'PYEOF'
import math, random, sys
d, nt = sys.argv[1], int(sys.argv[2])
rng = random.Random(17)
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
    for name, length in contigs:
        f.write(">%s\n" % name)
        f.write(("A" * 60 + "\n") * (length // 60))
        f.write("A" * (length % 60) + "\n")
ratio = [1.0] * nt
for _ in range(40):
    width = rng.randint(50, 3000)
    first = rng.randrange(0, nt - width)
    r = rng.choice((0.5, 1.5, 2.0))
    for i in range(first, first + width):
        ratio[i] = r
def column(depth, b, c, tumor):
    out = []
    for i, (_, start, stop, _, eff, x, y) in enumerate(targets):
        lam = 0.75 * (stop - start) * eff * depth * math.exp(b * x + c * y) * (ratio[i] if tumor else 1)
        out.append(max(0, int(round(rng.gauss(lam, math.sqrt(lam))))))
    return out
def write(path, names, cols):
    with open(path, "w") as f:
        f.write("contig\tstart\tstop\tname\t" + "\t".join(names) + "\n")
        for i, t in enumerate(targets):
            f.write("%s\t%d\t%d\t%s\t" % t[:4] + "\t".join(str(c[i]) for c in cols) + "\n")
normals = [("N%d" % (i + 1), rng.uniform(0.7, 1.3), rng.gauss(0, 0.35), rng.gauss(0, 0.2)) for i in range(10)]
write(d + "/normals.tsv", [n[0] for n in normals], [column(n[1], n[2], n[3], False) for n in normals])
write(d + "/tumor.tsv", ["T"], [column(1.0, 0.2, 0.1, True)])
PYEOF
  samtools faidx "$data/ref.fa"
  touch "$data/.made"
fi
cd "$data"
rm -f pon.h5 T.seg*
"$driver" -t 1 -r ref.fa --algo CNV --coverage normals.tsv --create_pon pon.h5 >pon.log 2>&1 ||
  { tail -20 pon.log >&2; exit 1; }
/usr/bin/time -f "%e %U %S" -o ours.time "$driver" -t 1 -r ref.fa --algo CNV --coverage tumor.tsv --pon pon.h5 \
  T.seg >call.log 2>&1 || { tail -20 call.log >&2; exit 1; }
awk -F'\t' 'NR > 1 { printf "%s\t%s\t%s\n", $1, $2 + 0, $5 }' T.seg.tn.tsv |
  awk 'BEGIN { print "chrom\tpos\tvalue" } { print }' >profile.tsv
/usr/bin/time -f "%e %U %S" -o r.time Rscript "$top/variant/test/algo/cnv/dnacopy_check.R" segment profile.tsv r.tsv \
  1 0.01 10000 2 25 200 0.025 none 0.05 3 25 >r.log 2>&1 || { tail -20 r.log >&2; exit 1; }
ours=$(awk -F'\t' 'NR > 1 { print $2 "\t" $5 }' T.seg | sort | md5sum)
theirs=$(awk -F'\t' '{ print $1 "\t" $2 }' r.tsv | sort | md5sum)
same=no
[ "$ours" = "$theirs" ] && same=yes
nseg=$(($(wc -l <T.seg) - 1))
echo "tumor of $(($(wc -l <profile.tsv) - 1)) panel targets: $nseg segments; equal to DNAcopy's: $same"
awk '{ printf "CNV --pon (normalise, segment, call)  wall %7.2f s  cpu %7.2f s\n", $1, $2 + $3 }' ours.time
awk '{ printf "DNAcopy smooth.CNA + segment          wall %7.2f s  cpu %7.2f s\n", $1, $2 + $3 }' r.time
paste ours.time r.time | awk '{ printf "ratio of cpu time (DNAcopy / ours): %.2f\n", ($5 + $6) / ($2 + $3) }'
