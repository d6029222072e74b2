#!/usr/bin/env bash
# Sorting and merging of VCF lines: time and peak memory of our sorter beside
# `bcftools sort -m`, and the checks that the outputs agree.
#
#   bench/vcf_sort_bench.sh [lines] [lines-per-temporary-file] [threads]
#
# Builds rv_readdata in $BUILD_DIR (default build-release, Release) and a
# small program written below against it, generates a shuffled VCF of `lines`
# data lines (default 2,000,000) over 25 contigs in $BENCH_DIR (default
# /tmp/ravelith-vcfsort-bench; kept for reruns), then
#   - sorts it with our sorter into bgzip output with its .tbi, the memory
#     bound set by lines-per-temporary-file (default 100,000) and a pool of
#     `threads` (default 2), under /usr/bin/time -v;
#   - sorts it with `bcftools sort -m 256M` under /usr/bin/time -v and indexes
#     that output with `tabix -p vcf`;
#   - checks that both hold the same lines in the same (contig, position,
#     REF, ALT) order (bcftools leaves lines equal in these in no particular
#     order; ours are in byte order) and that tabix answers region queries
#     with the same lines from both indexes;
#   - deals our sorted output round-robin into seven files and merges them
#     back with our k-way merge: the result must be byte-identical.
# It prints wall time, peak resident memory and our configured bound.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
lines=${1:-2000000}
per_file=${2:-100000}
threads=${3:-2}
build=${BUILD_DIR:-$top/build-release}
dir=${BENCH_DIR:-/tmp/ravelith-vcfsort-bench}
mkdir -p "$dir"
source "$top/bench/lib.sh"
require_tools bcftools tabix bgzip /usr/bin/time

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVELITH_TESTS=OFF >/dev/null
fi
ninja -C "$build" rv_readdata rv_http rv_base >"$dir/build.log" 2>&1 || { tail -20 "$dir/build.log" >&2; exit 1; }

cat > "$dir/vcfsort_bench.cpp" <<'EOF'
// gen <out> <lines>; sort <in> <out> <tmpdir> <lines-per-file> <threads>;
// merge <out> <threads> <in>...
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/coop.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_merge.h"
#include "readdata/vcf/vcf_sort.h"

static std::vector<std::string> names;
static std::vector<Contig> contigs;

static void contigsOf(const char* path, VCFHeader& h) {
    readVcfHeader(path, h);
    for (const VCFHeader::Line& l : h.lines["contig"]) {
        names.push_back(l.id);
        uint32_t len = 0xffffffffu;
        for (const std::string& a : l.attrs)
            if (a.rfind("length=", 0) == 0) len = (uint32_t)std::strtoul(a.c_str() + 7, nullptr, 10);
        contigs.push_back({nullptr, 0, len});
    }
    for (size_t i = 0; i < contigs.size(); ++i) contigs[i].name = names[i].c_str();
}

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    try {
        if (cmd == "gen" && argc == 4) {
            FILE* f = std::fopen(argv[2], "w");
            if (!f) { std::perror(argv[2]); return 1; }
            const long n = std::atol(argv[3]);
            std::mt19937_64 rng(20261212);
            std::vector<std::pair<std::string, long>> ctg;
            for (int i = 1; i <= 22; ++i) ctg.push_back({"chr" + std::to_string(i), 250000000L - i * 8000000L});
            ctg.push_back({"chrX", 156040895}); ctg.push_back({"chrY", 57227415}); ctg.push_back({"chrM", 16569});
            std::fprintf(f, "##fileformat=VCFv4.2\n");
            for (auto& c : ctg) std::fprintf(f, "##contig=<ID=%s,length=%ld>\n", c.first.c_str(), c.second);
            std::fprintf(f, "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                            "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                            "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                            "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n");
            std::vector<std::string> out;
            out.reserve(n);
            const char* b = "ACGT";
            char buf[512];
            for (long i = 0; i < n; ++i) {
                const auto& c = ctg[rng() % ctg.size()];
                const long pos = (long)(rng() % (c.second - 1000)) + 1;
                const int ad = (int)(rng() % 60);
                // ID "." throughout: lines of one position then differ first
                // in REF and ALT, which bcftools sorts by as well.
                std::snprintf(buf, sizeof buf, "%s\t%ld\t.\t%c\t%c\t%d\tPASS\tDP=%d%s\tGT:AD\t0/1:%d,%d\n",
                              c.first.c_str(), pos, b[rng() % 4], b[rng() % 4],
                              (int)(rng() % 1000), ad + 10,
                              i % 10 == 0 ? (";END=" + std::to_string(pos + (long)(rng() % 300))).c_str() : "", ad,
                              10);
                out.push_back(buf);
            }
            std::shuffle(out.begin(), out.end(), rng);
            for (auto& l : out) std::fputs(l.c_str(), f);
            return std::fclose(f) == 0 ? 0 : 1;
        }
        if (cmd == "sort" && argc == 7) {
            VCFHeader h;
            contigsOf(argv[2], h);
            const int threads = std::atoi(argv[6]);
            thread_coop pool(nullptr);
            if (threads > 0) pool.start(threads);
            {
                VCFSorter s("vcfsort", contigs, argv[3], std::atoi(argv[5]), 256);
                s.tempDir = argv[4];
                s.setHeader(&h);
                if (threads > 0) s.pool = &pool;
                s.addFile(argv[2]);
                s.finish();
            }
            if (threads > 0) pool.stop();
            return 0;
        }
        if (cmd == "merge" && argc > 4) {
            VCFHeader h;
            contigsOf(argv[4], h);
            std::vector<std::string> in(argv + 4, argv + argc);
            mergeVcfFiles("vcfmerge", contigs, in, argv[2], nullptr, std::atoi(argv[3]), nullptr);
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: gen <out> <lines> | sort <in> <out> <tmp> <lines-per-file> <threads> | "
                         "merge <out> <threads> <in>...\n");
    return 2;
}
EOF
prog=$dir/vcfsort_bench
c++ -std=c++20 -O2 -I"$top/variant/src" "$dir/vcfsort_bench.cpp" -o "$prog" \
  "$build/variant/librv_readdata.a" "$build/variant/librv_http.a" "$build/variant/librv_base.a" \
  -ldeflate -lz -llmdb -lssl -lcrypto -lpthread -ldl

in=$dir/shuffled.vcf
if [ ! -s "$in" ] || [ "$(cat "$dir/lines" 2>/dev/null)" != "$lines" ]; then
  echo "generating $lines shuffled lines in $in" >&2
  "$prog" gen "$in" "$lines"
  echo "$lines" > "$dir/lines"
fi
cat "$in" > /dev/null  # warm the page cache
bytes=$(stat -c %s "$in")

# Peak resident set (MiB) and wall seconds of a command, from time -v.
measure() {
  local log=$1; shift
  /usr/bin/time -v "$@" 2> "$log" >/dev/null || { cat "$log" >&2; exit 1; }
  local kb wall
  kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log")
  echo "$((kb / 1024)) $wall"
}

tmp=$dir/tmp
rm -rf "$tmp" "$dir/bcftmp"; mkdir -p "$tmp"
read -r ours_mb ours_wall < <(measure "$dir/ours.time" "$prog" sort "$in" "$dir/ours.vcf.gz" "$tmp" "$per_file" "$threads")
[ -z "$(ls -A "$tmp")" ] || { echo "temporary files left in $tmp" >&2; exit 1; }
read -r bcf_mb bcf_wall < <(measure "$dir/bcftools.time" bcftools sort -m 256M -T "$dir/bcftmp" -Oz -o "$dir/bcftools.vcf.gz" "$in")
tabix -f -p vcf "$dir/bcftools.vcf.gz"

# Our bound: per sorting task (at most `threads` at once) one temporary file
# of lines-per-file lines (text plus a 24-byte record per line, in 1 MiB
# blocks), its merge (two 1 MiB buffers and three record buffers of at most
# 20 MiB), plus the output writer and the process itself.
maxlen=$(awk '!/^#/ { if (length($0) + 1 > m) m = length($0) + 1 } END { print m }' "$in")
bound_mb=$(awk -v t="$threads" -v n="$per_file" -v l="$maxlen" \
  'BEGIN { if (t < 1) t = 1; task = n * (l + 1 + 24) / 1048576 + 1 + 2 + 3 * 20; printf "%d", t * task + 64 }')

# Same lines in the same key order; byte order inside equal keys is ours.
bcftools view -H "$dir/ours.vcf.gz" > "$dir/ours.txt"
bcftools view -H "$dir/bcftools.vcf.gz" > "$dir/bcftools.txt"
[ "$(wc -l < "$dir/ours.txt")" = "$lines" ] || { echo "our output lost lines" >&2; exit 1; }
cmp -s <(cut -f1,2,4,5 "$dir/ours.txt") <(cut -f1,2,4,5 "$dir/bcftools.txt") \
  || { echo "key order differs from bcftools sort" >&2; exit 1; }
cmp -s <(LC_ALL=C sort "$dir/ours.txt") <(LC_ALL=C sort "$dir/bcftools.txt") \
  || { echo "lines differ from bcftools sort" >&2; exit 1; }
for r in chr1 chr2:1000000-5000000 chr7:100000-100500 chrX chrY:1-10000000 chrM; do
  cmp -s <(tabix "$dir/ours.vcf.gz" "$r" | LC_ALL=C sort) <(tabix "$dir/bcftools.vcf.gz" "$r" | LC_ALL=C sort) \
    || { echo "tabix query $r differs between our index and tabix -p vcf" >&2; exit 1; }
done

# Round-robin into seven files, merged back byte-identical.
bgzip -dc "$dir/ours.vcf.gz" > "$dir/ours.vcf"
parts=()
for i in 0 1 2 3 4 5 6; do
  awk -v k=$i '/^#/ { print; next } { if ((n++ % 7) == k) print }' "$dir/ours.vcf" > "$dir/part$i.vcf"
  parts+=("$dir/part$i.vcf")
done
read -r merge_mb merge_wall < <(measure "$dir/merge.time" "$prog" merge "$dir/merged.vcf" 6 "${parts[@]}")
cmp -s "$dir/merged.vcf" "$dir/ours.vcf" || { echo "merge of the seven parts differs from the sorted file" >&2; exit 1; }

printf "input: %s lines, %s MB; %s lines per temporary file, %s threads\n" "$lines" $((bytes / 1000000)) "$per_file" "$threads"
printf "%-28s %10s %12s %12s\n" "step" "wall" "peak MiB" "bound MiB"
printf "%-28s %10s %12s %12s\n" "ours: sort -> .vcf.gz+.tbi" "$ours_wall" "$ours_mb" "$bound_mb"
printf "%-28s %10s %12s %12s\n" "bcftools sort -m 256M" "$bcf_wall" "$bcf_mb" "256+"
printf "%-28s %10s %12s %12s\n" "ours: merge 7 parts" "$merge_wall" "$merge_mb" "-"
echo "checks: same lines and key order as bcftools sort; tabix queries agree; merge byte-identical"
[ "$ours_mb" -le "$bound_mb" ] || { echo "peak memory above the configured bound" >&2; exit 1; }
