#!/usr/bin/env bash
# A ReadWriter job: copies the reads of both example samples that lie in the
# intervals of region.bed and have a mapping quality of at least 20 into one
# indexed BAM, then shows what was written.
#
#   example/run_read_writer.sh [driver] [output directory]
#
# Without a driver argument (or $DRIVER) it takes the driver of
# scripts/example.sh's release build (build-release/), else that of
# scripts/build.sh (build/), else the one on the PATH.
set -euo pipefail
source "$(dirname "$0")/job_setup.sh"

"$driver" -t 4 -r "$here/ref.fa" -i "$here/reads.bam" -i "$here/reads2.bam" \
    --interval "$here/region.bed" \
    --algo ReadWriter --output_mapq_filter min_map_qual=20 "$out/example_out.bam"

echo
echo "== wrote $out/example_out.bam ($(stat -c %s "$out/example_out.bam") bytes) and its index"
samtools quickcheck "$out/example_out.bam" && echo "samtools quickcheck: ok"
echo "== header: read groups and programs"
samtools view --no-PG -H "$out/example_out.bam" | grep -E '^@(RG|PG)'
echo "== reads per contig (contig, length, mapped, unmapped)"
samtools idxstats "$out/example_out.bam"
echo "== reads per interval of region.bed"
while read -r c s e; do
  printf '%s:%d-%d\t%s\n' "$c" $((s + 1)) "$e" "$(samtools view -c "$out/example_out.bam" "$c:$((s + 1))-$e")"
done < "$here/region.bed"
n=$(samtools view -c "$out/example_out.bam")
expect=$(( $(samtools view -c -q 20 -L "$here/region.bed" "$here/reads.bam") + \
           $(samtools view -c -q 20 -L "$here/region.bed" "$here/reads2.bam") ))
echo "== records written: $n (samtools view -q 20 -L region.bed on the inputs: $expect)"
# (awk reads every line, so no reader of a pipe stops early: with pipefail
# an early stop would fail the script through SIGPIPE.)
echo "== lowest mapping quality written: $(samtools view "$out/example_out.bam" | awk 'NR == 1 || $5 < m { m = $5 } END { print m }')"
echo "== first records"
samtools view "$out/example_out.bam" | awk 'NR <= 5' | cut -f1-9
if [ "$n" -ne "$expect" ]; then
  echo "example: the output holds $n records, expected $expect" >&2
  exit 1
fi
