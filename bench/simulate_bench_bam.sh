# Shared by the benchmarks: simulates about NREADS 2x100 paired reads
# (art_illumina) on a random 6 Mb genome plus a stretch absent from it,
# aligns them with bwa mem and writes DIR/ref.fa and DIR/in.bam(.bai).
# Kept between runs of the same size.
#   simulate_bench_bam DIR NREADS THREADS
simulate_bench_bam() {
local dir=$1 nreads=$2 threads=$3
if [ ! -s "$dir/in.bam.bai" ] || [ "$(cat "$dir/nreads" 2>/dev/null)" != "$nreads" ]; then
  echo "simulating about $nreads reads in $dir" >&2
  python3 - "$dir" <<'EOF'
import random, sys
d = sys.argv[1]
rng = random.Random(20201002)
def write(path, contigs):
    with open(path, "w") as f:
        for name, n in contigs:
            seq = "".join(rng.choice("ACGT") for _ in range(n))
            f.write(">%s\n" % name)
            for i in range(0, n, 60):
                f.write(seq[i:i + 60] + "\n")
write(d + "/ref.fa", [("chr1", 2500000), ("chr2", 1500000), ("chr3", 1000000), ("chr4", 1000000)])
write(d + "/absent.fa", [("absent", 20000)])
EOF
  samtools faidx "$dir/ref.fa"
  bwa index "$dir/ref.fa" 2>/dev/null
  # fold = reads * 100 / 6e6 for 100-base reads
  fold=$(( nreads / 60000 ))
  art_illumina -q -ss HS25 -i "$dir/ref.fa" -p -l 100 -f "$fold" -m 350 -s 40 -rs 7 -na -o "$dir/s_" >/dev/null
  art_illumina -q -ss HS25 -i "$dir/absent.fa" -p -l 100 -f 20 -m 350 -s 40 -rs 8 -na -o "$dir/u_" >/dev/null
  cat "$dir/u_1.fq" >> "$dir/s_1.fq"; cat "$dir/u_2.fq" >> "$dir/s_2.fq"
  bwa mem -v 1 -t "$threads" -R '@RG\tID:bench\tSM:BENCH\tPL:ILLUMINA\tLB:benchlib' "$dir/ref.fa" \
      "$dir/s_1.fq" "$dir/s_2.fq" 2>/dev/null | samtools sort -@4 -m 1G -o "$dir/in.bam" - 2>/dev/null
  samtools index "$dir/in.bam"
  rm -f "$dir"/s_*.fq "$dir"/u_*.fq
  echo "$nreads" > "$dir/nreads"
fi
}
