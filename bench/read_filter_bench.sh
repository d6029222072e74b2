#!/usr/bin/env bash
# Speed and memory of ReadWriter runs with read filters against samtools
# filtering the same BAM (`samtools view -@T -b` with the matching options,
# then `samtools index`); an unfiltered ReadWriter run is timed for reference.
#
#   bench/read_filter_bench.sh [driver] [reads]
#
# Jobs, each with `threads` threads (default 8):
#   quality and flags: --read_filter MapQualFilter,min_map_qual=30
#                      --read_filter ReadFlagFilter,0x904:0   vs  samtools view -q 30 -F 0x904
#   name list:         --read_filter ReadNameFilter,read_name_file=names.db
#                      (an LMDB list of every second name, made by mdb_load)
#                                                             vs  samtools view -N names.txt
# and checks that each job's records equal samtools'.  The data is simulated
# as by read_writer_bench.sh (art_illumina and bwa mem on a random 6 Mb
# reference) and cached in $BENCH_DIR (default /tmp/ravelith-readwriter-bench,
# shared with that benchmark).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-${DRIVER:-$top/build-release/variant/driver}}
nreads=${2:-1200000}
dir=${BENCH_DIR:-/tmp/ravelith-readwriter-bench}
threads=${BENCH_THREADS:-8}
mkdir -p "$dir"
[ -x "$driver" ] || { echo "driver not found: $driver" >&2; exit 1; }
command -v mdb_load >/dev/null || { echo "mdb_load (lmdb-utils) missing" >&2; exit 1; }

. "$top/bench/simulate_bench_bam.sh"
simulate_bench_bam "$dir" "$nreads" "$threads"
echo "input: $(samtools view -c "$dir/in.bam") records, $(stat -c %s "$dir/in.bam") bytes"

# Every second read name, as a text list and as an LMDB file.
samtools view "$dir/in.bam" | cut -f1 | sort -u | awk 'NR % 2 == 0' > "$dir/names.txt"
rm -f "$dir/names.db" "$dir/names.db-lock"
# mdb_load's dump format, whose header can give a map size larger than
# LMDB's default of 1 MiB: keys and (empty) values on lines of their own,
# each after one space.
{ printf 'VERSION=3\nformat=print\ntype=btree\nmapsize=1073741824\nHEADER=END\n'
  sed 's/\\/\\\\/g; s/^/ /; a\ ' "$dir/names.txt"
  echo DATA=END; } | mdb_load -n "$dir/names.db"
echo "name list: $(wc -l < "$dir/names.txt") names, LMDB file $(stat -c %s "$dir/names.db") bytes"

timed() {
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$dir/time.txt" "$@" >/dev/null 2>"$dir/err.txt" || {
    cat "$dir/err.txt" >&2; echo "$label failed" >&2; exit 1; }
  read -r secs kb < "$dir/time.txt"
  printf '%-40s %8.2f s %8d MB\n' "$label:" "$secs" $(( kb / 1024 ))
  echo "$secs" > "$dir/last.txt"
}
ratio() { python3 -c "import sys; print('%s: %.2f' % (sys.argv[1], float(sys.argv[2]) / float(sys.argv[3])))" "$@"; }
same() {
  local a b
  a=$(samtools view "$1" | md5sum)
  b=$(samtools view "$2" | md5sum)
  if [ "$a" = "$b" ]; then echo "records: identical to samtools'"; else echo "records: DIFFER ($1 vs $2)" >&2; exit 1; fi
}

st_job() {
  samtools view -@"$threads" -b "$@" -o "$dir/st.bam" "$dir/in.bam" && samtools index -@"$threads" "$dir/st.bam"
}
export -f st_job
export dir threads

cat "$dir/in.bam" > /dev/null
timed "driver -t $threads ReadWriter, no filter" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dir/in.bam" \
      --algo ReadWriter "$dir/rw0.bam"

timed "samtools -q 30 -F 0x904" bash -c 'st_job -q 30 -F 0x904'
st=$(cat "$dir/last.txt")
timed "driver MapQualFilter+ReadFlagFilter" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dir/in.bam" \
      --read_filter MapQualFilter,min_map_qual=30 --read_filter ReadFlagFilter,0x904:0 \
      --algo ReadWriter "$dir/rw1.bam"
rw=$(cat "$dir/last.txt")
ratio "ratio driver/samtools (quality and flags)" "$rw" "$st"
same "$dir/rw1.bam" "$dir/st.bam"

timed "samtools -N names.txt" bash -c 'st_job -N "$dir/names.txt"'
st=$(cat "$dir/last.txt")
timed "driver ReadNameFilter names.db" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dir/in.bam" \
      --read_filter "ReadNameFilter,read_name_file=$dir/names.db" --algo ReadWriter "$dir/rw2.bam"
rw=$(cat "$dir/last.txt")
ratio "ratio driver/samtools (LMDB name list)" "$rw" "$st"
same "$dir/rw2.bam" "$dir/st.bam"
timed "driver ReadNameFilter names.txt" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dir/in.bam" \
      --read_filter "ReadNameFilter,read_name_file=$dir/names.txt" --algo ReadWriter "$dir/rw3.bam"
rw=$(cat "$dir/last.txt")
ratio "ratio driver/samtools (text name list)" "$rw" "$st"
same "$dir/rw3.bam" "$dir/st.bam"
rm -f "$dir"/rw*.bam* "$dir/st.bam" "$dir/st.bam.bai"
