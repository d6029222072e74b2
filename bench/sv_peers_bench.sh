#!/usr/bin/env bash
# Structural-variant accuracy of TNfocus beside Debian's delly, lumpy-sv and
# tiddit on the hard simulated pair (bench/simulate_sv_hard_pair.sh: 100
# somatic events, a quarter subclonal, some in repeats), each scored by
# bench/sv_score.py as a user reads standard VCF (PASS or "." records, same-
# contig breakend pairs typed from their ALT orientation), by type, size bin
# and allele fraction.
#
#   bench/sv_peers_bench.sh [DIR] [THREADS]
#
# TNfocus runs with bwa mem as its aligner (--sv_map_cmd), with its default
# kinds and with --svtype ALL,-FUS: its structural-variant stage alone, the same
# with --MinSVSize 50 (the default 150 leaves out the smaller events of the
# first size bin), and the whole caller ("full": the small-variant records
# of 50 bases or more count as deletions and insertions).  Peers, made somatic the usual
# way: delly call on tumor and normal, then delly filter -f somatic; lumpy-sv
# (lumpyexpress) on both, calls with no normal support (SU 0); tiddit on
# each sample (--skip_assembly: its assembler fermi2 is not in Debian), tumor
# calls without a normal call of the type within 500 bases at both ends.  Prints one table (sv_score.py columns) and the false calls
# of TNfocus on standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
dir=${1:-/tmp/ravelith_sv_hard_pair}
threads=${2:-4}
require_tools bwa samtools bcftools python3 delly lumpyexpress tiddit
"$here/simulate_sv_hard_pair.sh" "$dir" 40 30 "$threads"
driver=${DRIVER:-$here/../build/variant/driver}
out=$dir/bench
rm -rf "$out"
mkdir -p "$out/tmp"
cd "$dir"
score() { python3 "$here/sv_score.py" truth.vcf.gz "$2" --name "$1" "${@:3}"; }

# TNfocus: the structural-variant stage alone, bwa as the aligner.
bwamem='bwamem() { bwa mem -v 1 -t 2 "$1" -; }; bwamem'
for mode in default nofus min50 min50_nofus full full_nofus; do
  extra=(--disable_detector snv_indel)
  case $mode in
    nofus) extra+=(--svtype ALL,-FUS) ;;
    min50) extra+=(--MinSVSize 50) ;;
    min50_nofus) extra+=(--MinSVSize 50 --svtype ALL,-FUS) ;;
    full) extra=() ;;
    full_nofus) extra=(--svtype ALL,-FUS) ;;
  esac
  start=$(date +%s.%N)
  "$driver" -t "$threads" -r ref.fa -i tumor.bam -i normal.bam --temp_dir "$out/tmp" --algo TNfocus \
      --tumor_sample TUMOR --normal_sample NORMAL "${extra[@]}" \
      --sv_map_cmd "$bwamem" "$out/tnfocus_$mode.vcf.gz" 2> "$out/tnfocus_$mode.log"
  echo "TNfocus $mode: $(python3 -c "print(round($(date +%s.%N) - $start, 1))") s" >&2
done

# delly, somatic.
delly call -g ref.fa -o "$out/delly.bcf" tumor.bam normal.bam > "$out/delly.log" 2>&1
printf "TUMOR\ttumor\nNORMAL\tcontrol\n" > "$out/samples.tsv"
delly filter -f somatic -o "$out/delly_somatic.bcf" -s "$out/samples.tsv" "$out/delly.bcf" >> "$out/delly.log" 2>&1
bcftools view "$out/delly_somatic.bcf" > "$out/delly.vcf"

# lumpy-sv: calls without normal read support.
lumpyexpress -B tumor.bam,normal.bam -o "$out/lumpy_all.vcf" -T "$out/lumpy_tmp" > "$out/lumpy.log" 2>&1
python3 - "$out/lumpy_all.vcf" "$out/lumpy.vcf" <<'EOF'
import sys
samples = []
with open(sys.argv[1]) as f, open(sys.argv[2], "w") as o:
    for line in f:
        if line.startswith("##"):
            o.write(line)
            continue
        c = line.rstrip("\n").split("\t")
        if line.startswith("#"):
            samples = c[9:]
            o.write(line)
            continue
        keys = c[8].split(":")
        normal = dict(zip(keys, c[9 + samples.index("NORMAL")].split(":")))
        if normal.get("SU", "0") in ("0", "."):
            o.write(line)
EOF

# tiddit: tumor calls that the normal does not have.
tiddit --sv --skip_assembly --bam tumor.bam --ref ref.fa -o "$out/tiddit_t" --threads "$threads" > "$out/tiddit.log" 2>&1
# On a normal without any structural-variant signal tiddit 3.5 stops (an
# empty quantile) after writing no call: that is taken as no call.
tiddit --sv --skip_assembly --bam normal.bam --ref ref.fa -o "$out/tiddit_n" --threads "$threads" \
    >> "$out/tiddit.log" 2>&1 || echo "tiddit failed on the normal; its calls are taken as none" >&2
[ -s "$out/tiddit_n.vcf" ] || grep '^#' "$out/tiddit_t.vcf" > "$out/tiddit_n.vcf"
python3 - "$out/tiddit_t.vcf" "$out/tiddit_n.vcf" "$out/tiddit.vcf" <<'EOF'
import re, sys
def recs(path):
    for line in open(path):
        if line.startswith("#"):
            continue
        c = line.rstrip("\n").split("\t")
        info = dict(x.split("=", 1) for x in c[7].split(";") if "=" in x)
        t = c[4][1:-1].split(":")[0] if c[4].startswith("<") else "BND"
        end = int(info.get("END", c[1]))
        if t == "BND":
            m = re.search(r"[\[\]]([^:\[\]]+):(\d+)[\[\]]", c[4])
            yield line, (t, c[0], int(c[1]), m.group(1) if m else c[0], int(m.group(2)) if m else end)
        else:
            yield line, (t, c[0], int(c[1]), c[0], end)
normal = [k for _, k in recs(sys.argv[2])]
def near(a, b):
    return a[0] == b[0] and a[1] == b[1] and a[3] == b[3] and abs(a[2] - b[2]) <= 500 and abs(a[4] - b[4]) <= 500
with open(sys.argv[3], "w") as o:
    for line in open(sys.argv[1]):
        if line.startswith("#"):
            o.write(line)
    for line, k in recs(sys.argv[1]):
        if not any(near(k, n) for n in normal):
            o.write(line)
EOF

{
  score TNfocus "$out/tnfocus_default.vcf.gz" --header --false
  score TNfocus-FUS "$out/tnfocus_nofus.vcf.gz" --false
  score TNfocus-min50 "$out/tnfocus_min50.vcf.gz"
  score TNfocus-min50-FUS "$out/tnfocus_min50_nofus.vcf.gz"
  score TNfocus-full "$out/tnfocus_full.vcf.gz" --false
  score TNfocus-full-FUS "$out/tnfocus_full_nofus.vcf.gz"
  score delly "$out/delly.vcf"
  score lumpy "$out/lumpy.vcf"
  score tiddit "$out/tiddit.vcf"
} 2> "$out/false_calls.txt" | tee "$out/scores.txt" | column -t
echo "false calls of TNfocus: $out/false_calls.txt" >&2
