#!/usr/bin/env bash
# The germline model end to end: DNAModelTrain learns from one simulated
# sample's DNAfocus calls against its truth, DNAModelApply rescores a
# second, held-out sample's calls, and the held-out calls are compared with
# their truth before and after the model's filter: SNP and indel
# precision, recall and F1 of the unfiltered calls, of the calls the model
# passes, and of the best single QUAL cut-off for reference.
#
#   bench/dna_model_bench.sh [DIR] [GENOME_MB] [COVERAGE] [THREADS]
#
# Both samples share one reference (simulate_error_prone_pair.py: paralogous
# segments, long homopolymers and tandem repeats) and carry what makes a
# caller call false variants: low coverage (default 14x), falling and poor
# base qualities, strand-specific misreads after GGCGG, homopolymer
# slippage and unplaced paralogs whose reads pile onto their original.
# Reads are aligned with bwa mem.  The decisions of the training sample's
# calls (call_decisions.py) are the truth VCF DNAModelTrain labels with.
# The data are made once in DIR (default /tmp/ravelith-dna-model, 3 Mb,
# 8 threads); HYPER names a hyper-parameter file (default {}: the algo's
# own defaults).  The driver is build/variant/driver unless DRIVER is set.
# Writes DIR/accuracy.tsv.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-/tmp/ravelith-dna-model}
mb=${2:-3}
cov=${3:-14}
threads=${4:-8}
driver=${DRIVER:-$top/build/variant/driver}
source "$top/bench/lib.sh"
require_driver "$driver"
require_tools bwa samtools bcftools bgzip tabix python3 openssl
key="$mb $cov"
if [ ! -s "$dir/test.bam.bai" ] || [ "$(cat "$dir/key" 2>/dev/null)" != "$key" ]; then
  echo "simulating two ${mb} Mb samples at ${cov}x in $dir" >&2
  rm -rf "$dir"
  mkdir -p "$dir"
  python3 "$top/bench/simulate_error_prone_pair.py" "$dir" "$mb" "$cov" train test
  samtools faidx "$dir/ref.fa"
  bwa index "$dir/ref.fa" 2>/dev/null
  for s in train test; do
    bwa mem -v 1 -t "$threads" -R "@RG\tID:$s\tSM:$s\tPL:ILLUMINA\tLB:$s" "$dir/ref.fa" \
        "$dir/${s}_1.fq" "$dir/${s}_2.fq" 2>/dev/null | samtools sort -@2 -m 384M -o "$dir/$s.bam" - 2>/dev/null
    samtools index "$dir/$s.bam"
    rm -f "$dir/${s}_1.fq" "$dir/${s}_2.fq"
    bgzip -f "$dir/$s.truth.vcf"
    tabix -f -p vcf "$dir/$s.truth.vcf.gz"
  done
  echo "$key" > "$dir/key"
fi
cd "$dir"

# Model files are sealed: a key pair of our own.
if [ ! -s key.pem ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -subj /CN=model -days 30 2>/dev/null
fi
export RAVELITH_MODEL_CERT=$dir/cert.pem RAVELITH_MODEL_KEY=$dir/key.pem

run() {
  local label=$1; shift
  /usr/bin/time -f "%e" -o time.txt "$@" >/dev/null 2>err.txt || { cat err.txt >&2; echo "$label failed" >&2; exit 1; }
  echo "$label: $(cat time.txt) s" >&2
}
for s in train test; do
  run "DNAfocus $s" "$driver" -t "$threads" -r ref.fa -i "$s.bam" --algo DNAfocus "$s.calls.vcf.gz"
done
python3 "$top/bench/call_decisions.py" ref.fa train.truth.vcf.gz train.calls.vcf.gz > train.decisions.vcf
bgzip -f train.decisions.vcf && tabix -f -p vcf train.decisions.vcf.gz

echo '{"model_ID": "", "algo_name": "DNAfocus", "algo_param": ""}' > stencil.json
run "stencil" "$driver" --passthru --algo DNAModelTrain -p stencil.json stencil.model
if [ -n "${HYPER:-}" ]; then cp "$HYPER" hyper.json; else echo '{}' > hyper.json; fi
run "DNAModelTrain" "$driver" -t "$threads" -r ref.fa --algo DNAModelTrain -v train.calls.vcf.gz \
    -t train.decisions.vcf.gz -m stencil.model -h hyper.json model.bin
run "DNAModelApply" "$driver" -t "$threads" -r ref.fa --algo DNAModelApply -m model.bin -v test.calls.vcf.gz \
    test.rescored.vcf.gz
bcftools view -f PASS,. -Oz -o test.passed.vcf.gz test.rescored.vcf.gz

norm() {
  bcftools norm -f ref.fa -m -any "$1" 2>/dev/null | bcftools norm -f ref.fa -d exact 2>/dev/null |
    bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t%QUAL\t[%GT]\n' > "$2"
}
norm test.truth.vcf.gz truth.norm.tsv
norm test.calls.vcf.gz unfiltered.norm.tsv
norm test.passed.vcf.gz model.norm.tsv
python3 "$top/bench/truth_accuracy.py" truth.norm.tsv unfiltered=unfiltered.norm.tsv model=model.norm.tsv |
  grep -v '^genotype agreement' > accuracy.tsv
# For reference: the QUAL cut-off (per type) that gives the best F1 on the
# held-out sample itself, an upper bound for a single hard filter.
python3 - truth.norm.tsv unfiltered.norm.tsv >> accuracy.tsv <<'PY'
import sys
truth = set()
for l in open(sys.argv[1]):
    c, p, r, a, q, g = l.rstrip("\n").split("\t")
    truth.add((c, p, r, a))
calls = []
for l in open(sys.argv[2]):
    c, p, r, a, q, g = l.rstrip("\n").split("\t")
    if a in (".", "*") or a.startswith("<") or not any(x not in ("0", ".") for x in g.replace("|", "/").split("/")):
        continue
    kind = "SNP" if len(r) == 1 and len(a) == 1 else "INDEL"
    calls.append((kind, float(q) if q != "." else 0.0, (c, p, r, a) in truth))
for kind in ("SNP", "INDEL"):
    n = sum(1 for k in truth if (len(k[2]) == 1 and len(k[3]) == 1) == (kind == "SNP"))
    rows = sorted((q, t) for k, q, t in calls if k == kind)
    tp, fp = sum(t for q, t in rows), len(rows) - sum(t for q, t in rows)
    best = (0, 0, 0, 0, 0, 0)
    for i, (q, t) in enumerate(rows):
        # Calls from i on pass the cut-off q.
        p = tp / (tp + fp) if tp + fp else 0
        r = tp / n if n else 0
        f = 2 * p * r / (p + r) if p + r else 0
        if f > best[0]:
            best = (f, q, tp, fp, p, r)
        tp, fp = tp - t, fp - (not t)
    f, q, tp_, fp_, p, r = best
    print("QUAL>=%g\t%s\t%d\t%d\t%d\t%.4f\t%.4f\t%.4f" % (q, kind, tp_, fp_, n - tp_, p, r, f))
PY
echo "held-out sample: ${mb} Mb, ${cov}x, -t $threads; model trained on the other sample"
column -t accuracy.tsv
python3 - accuracy.tsv <<'PY'
import sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]).readlines()[1:]]
f1 = {(r[0], r[1]): float(r[7]) for r in rows}
for kind in ("SNP", "INDEL"):
    u, m = f1[("unfiltered", kind)], f1[("model", kind)]
    print("%s F1: unfiltered %.4f, model %.4f (%+.4f)" % (kind, u, m, m - u))
PY
