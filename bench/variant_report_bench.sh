#!/usr/bin/env bash
# Call-set reports and filtering on a large simulated call set, each beside
# the peer tool at the same thread count, with a check that the two agree:
#   - CollectVCMetrics beside Picard CollectVariantCallingMetrics
#     (THREAD_COUNT): the summary lines and the per-sample lines must be equal
#     column by column (Picard's "?" for a ratio without denominator is our 0);
#   - VariantEvaluator beside `bcftools stats` with dbSNP as second file:
#     SNP, MNP, indel and multi-allelic SNP counts, Ts/Tv, known (in dbSNP)
#     and novel must be equal;
#   - ApplyVarCal (cutoff mode, var_type BOTH) beside `bcftools annotate`
#     (VQSLOD and culprit from the recalibration VCF) piped into
#     `bcftools filter -s LOW_VQSLOD`: the FILTER columns must be equal.
#
#   bench/variant_report_bench.sh [records] [samples] [threads]
#
# records (default 1,000,000) calls of every class over a random reference
# (about 100 bases per call), `samples` samples (default 3), dbSNP holding
# about half the call positions and sites of its own, and a recalibration
# VCF with one record per SNP or indel call; cached in $BENCH_DIR (default
# /tmp/ravelith-varreport-bench).  The driver is $DRIVER (default
# build-release/variant/driver); threads defaults to 4.  Prints wall time,
# CPU time (user + system; the wall time of a shared machine says little)
# and peak resident memory of each run and the ratio ours / peer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
records=${1:-1000000}
samples=${2:-3}
threads=${3:-4}
driver=${DRIVER:-$top/build-release/variant/driver}
dir=${BENCH_DIR:-/tmp/ravelith-varreport-bench}
mkdir -p "$dir/out"
[ -x "$driver" ] || { echo "driver not found: $driver (set DRIVER)" >&2; exit 1; }
source "$top/bench/lib.sh"
require_tools bcftools tabix bgzip samtools PicardCommandLine python3 /usr/bin/time

"$top/bench/simulate_call_set.sh" "$dir" "$records" "$samples" "$threads"
ref=$dir/ref.fa calls=$dir/calls.vcf.gz dbsnp=$dir/dbsnp.vcf.gz recal=$dir/recal.vcf.gz o=$dir/out
echo "calls: $(bcftools index -n "$calls") records, $samples samples; dbSNP: $(bcftools index -n "$dbsnp") records; threads: $threads"

TIMED_WIDTH=48
# ratio "<wall cpu>" "<wall cpu>": ours / peer.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " ");
    printf "  ratio ours / peer: wall %.2f, cpu %.2f\n", (y[1] > 0 ? x[1] / y[1] : 0), (y[2] > 0 ? x[2] / y[2] : 0) }'
}

# --- CollectVCMetrics / Picard CollectVariantCallingMetrics
timed "driver CollectVCMetrics" "$driver" -t "$threads" -r "$ref" --algo CollectVCMetrics -v "$calls" -d "$dbsnp" "$o/ours"
ours=$(cat "$dir/last.txt")
timed "Picard CollectVariantCallingMetrics" PicardCommandLine CollectVariantCallingMetrics I="$calls" \
  DBSNP="$dbsnp" SD="$dir/ref.dict" O="$o/picard" THREAD_COUNT="$threads"
ratio "$ours" "$(cat "$dir/last.txt")"
# Our table beside Picard's: the same columns (by name), the same values.
for s in summary detail; do
  python3 - "$o/ours.variant_calling_${s}_metrics" "$o/picard.variant_calling_${s}_metrics" "$s" <<'EOF'
import sys
def table(path):
    lines = [l.rstrip("\n") for l in open(path)]
    i = next(i for i, l in enumerate(lines) if l.startswith(("TOTAL_SNPS\t", "SAMPLE_ALIAS\t")))
    head = lines[i].split("\t")
    rows = []
    for l in lines[i + 1:]:
        if not l:
            break
        rows.append(dict(zip(head, l.split("\t"))))
    return sorted(rows, key=lambda r: r.get("SAMPLE_ALIAS", ""))
ours, theirs = table(sys.argv[1]), table(sys.argv[2])
bad = 0
assert len(ours) == len(theirs), (len(ours), len(theirs))
for a, b in zip(ours, theirs):
    for k, v in a.items():
        w = b[k]
        if w == "?":
            w = "0"
        if k == "SAMPLE_ALIAS":
            same = v == w
        else:
            x, y = float(v), float(w)
            same = abs(x - y) <= 1e-5 * max(1.0, abs(y))
        if not same:
            bad += 1
            print("  %s %s %s: ours %s, Picard %s" % (sys.argv[3], a.get("SAMPLE_ALIAS", ""), k, v, w))
print("  %s metrics: %d rows, %s" % (sys.argv[3], len(ours), "all columns agree" if bad == 0 else "%d differ" % bad))
EOF
done

# --- VariantEvaluator / bcftools stats
timed "driver VariantEvaluator" "$driver" -t "$threads" -r "$ref" --algo VariantEvaluator --eval "$calls" -d "$dbsnp" "$o/eval.txt"
ours=$(cat "$dir/last.txt")
timed "bcftools stats (calls against dbSNP)" sh -c "bcftools stats --threads $threads '$calls' '$dbsnp' > '$o/stats.txt'"
ratio "$ours" "$(cat "$dir/last.txt")"
python3 - "$o/eval.txt" "$o/stats.txt" <<'EOF'
import sys
tables, cur = {}, None
for l in open(sys.argv[1]):
    f = l.rstrip("\n").split("\t")
    if l.startswith("#:") or not l.strip():
        cur = None if not l.strip() else cur
        continue
    if cur is None:
        cur = f[0]; tables[cur] = {"head": f, "rows": {}}
        continue
    tables[cur]["rows"][f[4]] = dict(zip(tables[cur]["head"], f))
sn, tstv = {}, {}
for l in open(sys.argv[2]):
    f = l.rstrip("\n").split("\t")
    if f[0] == "SN":
        sn[(f[1], f[2])] = int(f[3])
    if f[0] == "TSTV":
        tstv[f[1]] = (int(f[2]), int(f[3]))
cv, ms, tt = tables["CountVariants"]["rows"], tables["MultiallelicSummary"]["rows"], tables["TiTvVariantEvaluator"]["rows"]
bad = 0
def check(what, ours, theirs):
    global bad
    if ours != theirs:
        bad += 1
        print("  %s: ours %d, bcftools %d" % (what, ours, theirs))
# bcftools: id 0 the records only in the calls, id 2 those also in dbSNP.
for state, ids in (("all", ("0", "2")), ("known", ("2",)), ("novel", ("0",))):
    get = lambda key: sum(sn.get((i, key), 0) for i in ids)
    r = cv[state]
    check(state + " SNPs", int(r["nSNPs"]), get("number of SNPs:"))
    check(state + " MNPs", int(r["nMNPs"]), get("number of MNPs:"))
    # A REF and ALT of different lengths that do not share a first base
    # (ATG -> CT) is a complex indel here and one of the "others" there.
    check(state + " indels", int(r["nInsertions"]) + int(r["nDeletions"]) + int(r["nComplex"]),
          get("number of indels:") + get("number of others:"))
    check(state + " multiallelic SNP sites", int(ms[state]["nMultiSNPs"]), get("number of multiallelic SNP sites:"))
    ts = sum(tstv.get(i, (0, 0))[0] for i in ids)
    tv = sum(tstv.get(i, (0, 0))[1] for i in ids)
    check(state + " Ts", int(tt[state]["nTi"]) + int(ms[state]["nTi"]), ts)
    check(state + " Tv", int(tt[state]["nTv"]) + int(ms[state]["nTv"]), tv)
print("  VariantEvaluator: %s" % ("counts agree with bcftools stats" if bad == 0 else "%d counts differ" % bad))
EOF

# --- ApplyVarCal / bcftools annotate + filter
printf '# Variant quality score tranches file\n# Version number 5\ntargetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,accessibleTruthSites,callsAtTruthSites,truthSensitivity\n99.00,1,1,2.0,2.0,0.0,VQSRTrancheBOTH0.00to99.00,BOTH,100,99,0.99\n' > "$dir/both.tranches"
timed "driver ApplyVarCal" "$driver" -t "$threads" -r "$ref" --algo ApplyVarCal -v "$calls" --var_type BOTH \
  --recal "$recal" --tranches_file "$dir/both.tranches" --vqslod_cutoff 0 "$o/applied.vcf.gz"
ours=$(cat "$dir/last.txt")
timed "bcftools annotate | bcftools filter + tabix" sh -c "bcftools annotate --threads $threads -a '$dir/recal.tab.gz' \
  -h '$dir/recal.hdr' -c CHROM,POS,INFO/VQSLOD,INFO/culprit '$calls' -Ou | bcftools filter --threads $threads -s LOW_VQSLOD -m + \
  -e 'INFO/VQSLOD<0 && (FILTER=\"PASS\" || FILTER=\".\")' -Oz -o '$o/bcf.vcf.gz' && tabix -f -p vcf '$o/bcf.vcf.gz'"
ratio "$ours" "$(cat "$dir/last.txt")"
# Both FILTER columns, with PASS for an unfiltered record on bcftools' side.
differ=$(paste <(bcftools query -f '%POS\t%REF\t%ALT\t%FILTER\n' "$o/applied.vcf.gz") \
               <(bcftools query -f '%POS\t%REF\t%ALT\t%FILTER\n' "$o/bcf.vcf.gz" | sed 's/\t\.$/\tPASS/') |
         awk -F'\t' '{ a = $4; if (a == ".") a = "PASS"; if ($1 != $5 || $2 != $6 || $3 != $7 || a != $8) n++ } END { print n + 0 }')
echo "  ApplyVarCal: $(bcftools view -H "$o/applied.vcf.gz" | wc -l) records," \
  "$(bcftools view -H -f LOW_VQSLOD "$o/applied.vcf.gz" | wc -l) LOW_VQSLOD, $differ FILTER values differ from bcftools"
