# Sourced by the bench and simulation scripts.

# require_tools NAME...: ends the script with a message when a command (or
# an executable path such as /usr/bin/time) is missing.
require_tools() {
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "missing $t (scripts/setup.sh installs it)" >&2; exit 1; }
  done
}

# require_driver PATH: ends the script when the driver is not built.
require_driver() {
  [ -x "$1" ] || { echo "no driver at $1 (build first)" >&2; exit 1; }
}

# timed LABEL COMMAND...: runs the command
# (its output discarded, its messages kept in $dir/err.txt and shown when it
# fails, which ends the script), prints "<label>: <s> s wall <s> s cpu <MB> MB"
# with the label padded to $TIMED_WIDTH (default 44) and leaves
# "<wall> <cpu> <peak MB>" in $dir/last.txt.
timed() {
  local label=$1; shift
  /usr/bin/time -f "%e %M %U %S" -o "$dir/time.txt" "$@" >/dev/null 2>"$dir/err.txt" || {
    cat "$dir/err.txt" >&2; echo "$label failed" >&2; exit 1; }
  local secs kb user sys cpu
  read -r secs kb user sys < "$dir/time.txt"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
  printf "%-${TIMED_WIDTH:-44}s %8.2f s wall %8.2f s cpu %6d MB\n" "$label:" "$secs" "$cpu" $(( kb / 1024 ))
  echo "$secs $cpu $(( kb / 1024 ))" > "$dir/last.txt"
}

# The bench folder, whose Python modules (fasta_io) bench_python makes
# importable.
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# bench_python ARG...: python3 with the bench folder on its module path.
bench_python() {
  PYTHONPATH="$bench_dir${PYTHONPATH:+:$PYTHONPATH}" python3 "$@"
}

# pair_cached KEY: true when $dir holds tumor.bam and normal.bam (indexed)
# made by a run whose arguments gave KEY ($dir/key, written last).
pair_cached() {
  [ -s "$dir/tumor.bam.bai" ] && [ -s "$dir/normal.bam.bai" ] && [ "$(cat "$dir/key" 2>/dev/null)" == "$1" ]
}

# simulate_reads FASTA COVERAGE SEED PREFIX OUT_PREFIX [ART_OPTION...]:
# 2x150 read pairs (art_illumina HS25, fragments 400 +- 50) from FASTA,
# appended to OUT_PREFIX_1.fq and OUT_PREFIX_2.fq.  art_illumina names reads
# after the contig and a counter: each call's reads get PREFIX in front so
# that names stay unique across calls.  Its scratch files (art_*) go beside
# OUT_PREFIX.
simulate_reads() {
  local scratch m
  scratch=$(dirname "$5")/art_
  art_illumina -q -ss HS25 -i "$1" -p -l 150 -f "$2" -m 400 -s 50 -rs "$3" "${@:6}" -na -o "$scratch" >/dev/null
  for m in 1 2; do
    awk -v p="$4" 'NR % 4 == 1 { sub(/^@/, "@" p) } { print }' "$scratch$m.fq" >> "$5_$m.fq"
  done
  rm -f "${scratch}1.fq" "${scratch}2.fq"
}

# align_pair THREADS: bwa mem of $dir/t_?.fq and $dir/n_?.fq against
# $dir/ref.fa into $dir/tumor.bam and $dir/normal.bam (sorted, indexed; read
# groups tumor/SM:TUMOR and normal/SM:NORMAL).
align_pair() {
  local s sm out
  for s in t n; do
    if [ $s = t ]; then sm=TUMOR; out=tumor; else sm=NORMAL; out=normal; fi
    bwa mem -v 1 -t "$1" -R "@RG\tID:$out\tSM:$sm\tPL:ILLUMINA\tLB:lib_$out" "$dir/ref.fa" \
        "$dir/${s}_1.fq" "$dir/${s}_2.fq" 2>/dev/null | samtools sort -@2 -m 384M -o "$dir/$out.bam" - 2>/dev/null
    samtools index "$dir/$out.bam"
  done
}

# norm_vcf REF IN OUT [all]: IN through bcftools norm against REF into OUT
# (bgzipped).  With "all" every record counts: its FILTER becomes PASS
# first, so that accuracy scripts reading PASS records see them all.
norm_vcf() {
  if [ "${4:-}" = all ]; then
    bcftools view "$2" | awk 'BEGIN { OFS = "\t" } /^#/ { print; next } { $7 = "PASS"; print }' |
      bcftools norm -f "$1" -Oz -o "$3" 2>/dev/null
  else
    bcftools norm -f "$1" "$2" -Oz -o "$3" 2>/dev/null
  fi
}
