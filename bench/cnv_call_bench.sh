#!/usr/bin/env bash
# Copy-number calls of CNV (--create_pon, then --pon) beside CNVkit's
# `cnvkit batch --method amplicon` on simulated capture panels: eight normal
# samples and a tumor with a one-copy gain (15 targets of chr1) and a
# one-copy loss (12 targets of chr2), made by
# variant/test/algo/cnv/simulate_tumor.sh with several seeds.
#
#   bench/cnv_call_bench.sh [driver] [replicates]
#
# Per replicate and tool: whether each event is called (a segment with the
# event's direction covering at least half of its targets), how far the
# called edges lie from the true ones (in targets of the BED file), and
# over all replicates the target-level precision and recall of the
# gain/loss calls, with the wall and CPU time of each tool (one thread
# each: -t 1, -p 1).  Data and logs go to $BENCH_DIR
# (default /tmp/ravelith-cnvcall-bench).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-${DRIVER:-$top/build-release/variant/driver}}
[ -x "$driver" ] || driver=$top/build/variant/driver
reps=${2:-5}
dir=${BENCH_DIR:-/tmp/ravelith-cnvcall-bench}
[ -x "$driver" ] || { echo "driver not found: $driver" >&2; exit 1; }
driver=$(cd "$(dirname "$driver")" && pwd)/$(basename "$driver")
for tool in cnvkit samtools python3 Rscript; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/setup.sh installs it)" >&2; exit 1; }
done
mkdir -p "$dir"

timed() {
  # Runs the command with its output in a log; appends "wall cpu" to $2.
  local log=$1 times=$2
  shift 2
  /usr/bin/time -f "%e %U %S" -o "$log.time" "$@" >"$log" 2>&1 || { tail -20 "$log" >&2; exit 1; }
  awk '{printf "%.2f %.2f\n", $1, $2 + $3}' "$log.time" >>"$times"
}

rm -f "$dir/ours.times" "$dir/kit.times"
for rep in $(seq 1 "$reps"); do
  seed=$((10 + rep))
  data=$dir/seed$seed
  if [ ! -f "$data/.made" ]; then
    rm -rf "$data"
    "$top/variant/test/algo/cnv/simulate_tumor.sh" "$data" "$seed" >/dev/null
    touch "$data/.made"
  fi
  (
    cd "$data"
    rm -rf ours kit
    mkdir -p ours kit
    normals=""
    for i in 1 2 3 4 5 6 7 8; do normals="$normals -i N$i.bam"; done
    # Ours: the panel, then the tumor's calls (both timed together).
    /usr/bin/time -f "%e %U %S" -o ours/time sh -c "
      '$driver' -t 1 -r ref.fa $normals --algo CNV --target targets.bed --create_pon ours/pon.h5 &&
      '$driver' -t 1 -r ref.fa -i T.bam --algo CNV --pon ours/pon.h5 ours/T.seg" >ours/log 2>&1 ||
      { tail -20 ours/log >&2; exit 1; }
    awk '{printf "%.2f %.2f\n", $1, $2 + $3}' ours/time >>"$dir/ours.times"
    timed kit/log "$dir/kit.times" cnvkit batch T.bam --normal N1.bam N2.bam N3.bam N4.bam N5.bam N6.bam N7.bam \
      N8.bam --targets targets.bed --fasta ref.fa --method amplicon -p 1 --output-dir kit --output-reference kit/ref.cnn
  )
done

python3 - "$dir" "$reps" <<'PYEOF'
import sys
d, reps = sys.argv[1], int(sys.argv[2])
def targets_of(path):
    out = []
    for line in open(path):
        f = line.split("\t")
        out.append((f[0], int(f[1]), int(f[2])))
    return out
def calls_ours(path):
    # (contig, 0-based start, end, sign) on the BED's coordinates: the
    # segment file's targets are padded by 250 bases on each side.
    out = []
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        if f[0] == "Sample":
            continue
        sign = {"+": 1, "-": -1}.get(f[6], 0)
        out.append((f[1], int(f[2]) - 1 + 250, int(f[3]) - 250, sign))
    return out
def calls_kit(path):
    out = []
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        if f[0] == "chromosome":
            continue
        cn = int(f[5])
        out.append((f[0], int(f[1]), int(f[2]), (cn > 2) - (cn < 2)))
    return out
summary = {}
for tool, reader, name in (("ours", calls_ours, "ours/T.seg"), ("cnvkit", calls_kit, "kit/T.call.cns")):
    tp = fp = fn = 0
    found = {"gain": 0, "loss": 0}
    edges = []
    for rep in range(1, reps + 1):
        data = "%s/seed%d" % (d, 10 + rep)
        targets = targets_of(data + "/targets.bed")
        truth = []
        for line in open(data + "/truth.tsv"):
            f = line.split("\t")
            truth.append((f[0], int(f[1]), int(f[2]), 1 if int(f[3]) > 2 else -1))
        calls = reader(data + "/" + name)
        def sign_at(t, regions):
            for c, s, e, sg in regions:
                if c == t[0] and s <= t[1] and t[2] <= e:
                    return sg
            return 0
        for t in targets:
            want, got = sign_at(t, truth), sign_at(t, calls)
            if got != 0 and got == want:
                tp += 1
            elif got != 0:
                fp += 1
            if want != 0 and got != want:
                fn += 1
        for c, s, e, sg in truth:
            idx = [i for i, t in enumerate(targets) if t[0] == c and s <= t[1] and t[2] <= e]
            best = None
            for cc, cs, ce, csg in calls:
                if cc != c or csg != sg:
                    continue
                inside = [i for i, t in enumerate(targets) if t[0] == c and cs <= t[1] and t[2] <= ce]
                covered = len(set(inside) & set(idx))
                if covered * 2 >= len(idx) and (best is None or covered > best[0]):
                    best = (covered, inside)
            if best is not None:
                found["gain" if sg > 0 else "loss"] += 1
                edges.append(abs(best[1][0] - idx[0]))
                edges.append(abs(best[1][-1] - idx[-1]))
    prec = tp / (tp + fp) if tp + fp else float("nan")
    rec = tp / (tp + fn) if tp + fn else float("nan")
    within1 = sum(1 for e in edges if e <= 1)
    times = [tuple(map(float, l.split())) for l in open("%s/%s.times" % (d, "ours" if tool == "ours" else "kit"))]
    wall = sum(t[0] for t in times)
    cpu = sum(t[1] for t in times)
    print("%-7s gains %d/%d  losses %d/%d  edges within one target %d/%d (max %s)  target precision %.3f recall %.3f"
          "  wall %.1f s cpu %.1f s" % (tool, found["gain"], reps, found["loss"], reps, within1, len(edges),
                                        max(edges) if edges else "-", prec, rec, wall, cpu))
    summary[tool] = cpu
print("ratio of cpu time (cnvkit / ours): %.2f" % (summary["cnvkit"] / summary["ours"]))
PYEOF
