// A run cut into pieces or shards writes what one whole run writes.  The
// sample (support/simulate_boundary_sample.sh) has a heterozygous deletion
// across every multiple of 7000 and 20000, with a SNP or short indel on the
// other haplotype inside it, mostly after the multiple, so that the pieces
// of "--traverse_param 20000/1000" and "7000/500" start under the previous
// piece's last deletion.  Each caller runs whole on one thread, on four
// threads in both piece sizes, and in three shards (the middle one holds
// no variant) merged with --merge; the records must be the same
// (bcftools view -H, sorted), and in a gVCF the reference blocks and the
// variant records must cover every base once.  The somatic caller runs the
// same way on the sample as a tumor alone and on a simulated tumor/normal
// pair.  The read writers and the outputs beside the VCFs (haplotype BAMs,
// evidence, score, metrics and track files) are compared the same way in
// one table, some on reads whose neighbouring pairs share their names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/test_util.h"

namespace {

using testutil::SpawnResult;
using testutil::TempDir;

bool haveTools()
{
    for (const char* t : {"bcftools", "tabix", "bgzip", "samtools", "bwa", "art_illumina", "python3"})
        if (!testutil::haveTool(t)) return false;
    return true;
}

struct Sample {
    std::string dir;
    std::string log;
    Sample(const std::string& name, const std::string& layout)
    {
        if (!haveTools()) return;
        dir = testutil::sharedData(name, [&](const std::string& d) {
            int status = -1;
            log = testutil::capture(std::string(RAVELITH_SOURCE_DIR) +
                                        "/variant/test/support/simulate_boundary_sample.sh " + d + " 2 " + layout +
                                        " 2>&1",
                                    &status);
            return status == 0;
        });
    }
    std::string in(const std::string& name) const { return dir + "/" + name; }
};

const Sample& sample()
{
    static Sample s("boundary_deletions_v1", "deletions");
    return s;
}

// Indels that start or end at the multiples of 5000 and a 27-base deletion
// across 100000, each with a SNP of the other haplotype 100 to 140 bases
// before the multiple: the active region reaches into the next piece from
// further back than the activity profile's reach.
const Sample& indelEndsSample()
{
    static Sample s("boundary_indel_ends_v1", "indel_ends");
    return s;
}

#define NEED_SAMPLE()                                                                                                  \
    do {                                                                                                               \
        if (!haveTools()) GTEST_SKIP() << "bcftools, samtools, bwa, art_illumina or python3 missing";                  \
        ASSERT_FALSE(sample().dir.empty()) << sample().log;                                                            \
    } while (0)

SpawnResult drive(const std::vector<std::string>& args)
{
    std::vector<std::string> a{"driver"};
    a.insert(a.end(), args.begin(), args.end());
    return testutil::spawnProgram(RAVELITH_DRIVER, a);
}

// The records of a file, sorted.
std::vector<std::string> records(const std::string& path)
{
    std::vector<std::string> v = testutil::lines(testutil::output("bcftools view -H " + path));
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> cols(const std::string& line) { return testutil::split(line, '\t'); }

// The lines that one list has and the other lacks, a few of each.
std::string difference(const std::vector<std::string>& want, const std::vector<std::string>& got)
{
    std::vector<std::string> lost, extra;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(lost));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
    if (lost.empty() && extra.empty()) return "";
    std::ostringstream s;
    s << lost.size() << " records lost, " << extra.size() << " new";
    for (size_t i = 0; i < lost.size() && i < 4; ++i) s << "\n- " << lost[i].substr(0, 160);
    for (size_t i = 0; i < extra.size() && i < 4; ++i) s << "\n+ " << extra[i].substr(0, 160);
    return s.str();
}

// "" when the reference blocks and the variant records of a gVCF cover
// every base of every contig once: blocks never overlap one another or a
// variant record, and every base lies in a block or a variant's REF.
std::string tilingFault(const std::string& path)
{
    std::map<std::string, std::vector<int>> cover; // per base: -1 variant, else number of blocks
    for (const std::string& l : testutil::lines(testutil::output("bcftools view -h " + path))) {
        if (l.rfind("##contig=<ID=", 0) != 0) continue;
        const size_t comma = l.find(',');
        const size_t len = l.find("length=");
        cover[l.substr(13, comma - 13)].assign((size_t)atol(l.c_str() + len + 7), 0);
    }
    for (const std::string& l : testutil::lines(testutil::output("bcftools view -H " + path))) {
        const std::vector<std::string> f = cols(l);
        std::vector<int>& c = cover[f[0]];
        const long pos = atol(f[1].c_str());
        const bool block = f[4] == "<NON_REF>";
        const size_t e = f[7].find("END=");
        const long end = block && e != std::string::npos ? atol(f[7].c_str() + e + 4) : pos + (long)f[3].size() - 1;
        for (long p = pos; p <= end && p <= (long)c.size(); ++p) {
            int& v = c[(size_t)p - 1];
            if (block ? v != 0 : v > 0)
                return f[0] + ":" + std::to_string(p) + " is covered twice (" + l.substr(0, 80) + ")";
            v = block ? 1 : -1;
        }
    }
    for (const auto& kv : cover)
        for (size_t i = 0; i < kv.second.size(); ++i)
            if (kv.second[i] == 0) return kv.first + ":" + std::to_string(i + 1) + " is not covered";
    return "";
}

// The true calls of a run: truth records whose position, REF and ALT a
// record of the file repeats.
int trueCalls(const std::string& path, const std::string& truth)
{
    std::set<std::string> got;
    for (const std::string& l : testutil::lines(testutil::output("bcftools view -H " + path))) {
        const std::vector<std::string> f = cols(l);
        for (const std::string& alt : testutil::split(f[4], ','))
            got.insert(f[0] + ":" + f[1] + ":" + f[3] + ":" + alt);
    }
    int n = 0;
    for (const std::string& l : testutil::lines(testutil::output("bcftools view -H " + truth))) {
        const std::vector<std::string> f = cols(l);
        n += got.count(f[0] + ":" + f[1] + ":" + f[3] + ":" + f[4]) != 0;
    }
    return n;
}

// What a caller runs on: the reference, the reads, the truth, the three
// shards made from the records of the whole run (the middle one holds none
// of them), and the two piece sizes of the split runs (the shards run at
// the second).
struct Inputs {
    std::string ref;
    std::vector<std::string> reads;
    std::string truth;
    std::function<std::vector<std::vector<std::string>>(const std::vector<std::string>& records)> shards;
    std::vector<std::string> pieces{"20000/1000", "7000/500"};
};

// The boundary sample: the first shard ends under the deletion across
// chr1:21000 (its other-haplotype indel lies before 21000); the second
// holds no variant record at all.
Inputs boundaryInputs(bool readsIn)
{
    Inputs in{sample().in("ref.fa"), {}, sample().in("truth.vcf.gz"), [](const std::vector<std::string>&) {
                  return std::vector<std::vector<std::string>>{{"--shard", "chr1:1-21000"},
                                                               {"--shard", "chr1:21001-22000"},
                                                               {"--shard", "chr1:22001-", "--shard", "chr2"}};
              }};
    if (readsIn) in.reads.push_back(sample().in("sample.bam"));
    return in;
}

// The indel-ends sample in pieces of 100000 and 5000 bases; the shards cut
// at 105000, after a deletion that ends there and before a SNP that the
// region of that deletion holds (the middle shard holds no record).
Inputs indelEndsInputs()
{
    const Sample& s = indelEndsSample();
    return Inputs{s.in("ref.fa"),
                  {s.in("sample.bam")},
                  s.in("truth.vcf.gz"),
                  [](const std::vector<std::string>&) {
                      return std::vector<std::vector<std::string>>{
                          {"--shard", "chr1:1-105000"}, {"--shard", "chr1:105001-105030"}, {"--shard", "chr1:105031-"}};
                  },
                  {"100000/1000", "5000/100"}};
}

// Runs the caller (its arguments before the output) whole, in pieces and
// in three shards, and compares every output with the whole run.
void sameRecordsEverywhere(const std::string& algo, const std::vector<std::string>& algoArgs, bool gvcf,
                           int minTrueCalls, const TempDir& d, const Inputs& in)
{
    std::vector<std::string> inputs{"-r", in.ref};
    for (const std::string& r : in.reads) inputs.insert(inputs.end(), {"-i", r});
    auto run = [&](const std::vector<std::string>& driverOpts, const std::string& out) {
        std::vector<std::string> a = driverOpts;
        a.insert(a.end(), inputs.begin(), inputs.end());
        a.push_back("--algo");
        a.push_back(algo);
        a.insert(a.end(), algoArgs.begin(), algoArgs.end());
        a.push_back(out);
        return drive(a);
    };
    const std::string whole = d.file("whole.vcf.gz");
    SpawnResult r = run({"-t", "1", "--traverse_param", "10000000/1000"}, whole);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> want = records(whole);
    const int found = trueCalls(whole, in.truth);
    EXPECT_GE(found, minTrueCalls);
    if (gvcf) {
        EXPECT_EQ(tilingFault(whole), "");
    }

    std::map<std::string, std::string> outputs;
    for (size_t i = 0; i < in.pieces.size(); ++i) {
        const std::string out = d.file("pieces_" + std::to_string(i) + ".vcf.gz");
        r = run({"-t", "4", "--traverse_param", in.pieces[i]}, out);
        ASSERT_EQ(r.status, 0) << r.err;
        outputs["pieces " + in.pieces[i]] = out;
    }
    const std::vector<std::vector<std::string>> shards = in.shards(want);
    ASSERT_EQ(shards.size(), 3u);
    std::vector<std::string> merge{"--algo", algo, "--merge", d.file("merged.vcf.gz")};
    for (size_t i = 0; i < shards.size(); ++i) {
        const std::string part = d.file("shard" + std::to_string(i) + ".vcf.gz");
        std::vector<std::string> opts{"-t", "2", "--traverse_param", in.pieces.back()};
        opts.insert(opts.end(), shards[i].begin(), shards[i].end());
        r = run(opts, part);
        ASSERT_EQ(r.status, 0) << r.err;
        merge.push_back(part);
    }
    // (A partial file holds "#FGQB" lines, which only our merge reads.)
    if (!gvcf) {
        EXPECT_EQ(testutil::capture("gzip -dc " + d.file("shard1.vcf.gz") + " | grep -v '^#' | wc -l"), "0\n");
    }
    r = drive(merge);
    ASSERT_EQ(r.status, 0) << r.err;
    outputs["merged shards"] = d.file("merged.vcf.gz");

    for (const auto& kv : outputs) {
        SCOPED_TRACE(algo + ", " + kv.first);
        const std::vector<std::string> got = records(kv.second);
        EXPECT_EQ(difference(want, got), "");
        // The callable count beside the somatic calls (the merge sums the
        // shards' counts), which TNfilter reads.
        if (algo == "VIzozeruvere2") {
            EXPECT_EQ(testutil::slurp(kv.second + ".stats"), testutil::slurp(whole + ".stats"));
        }
        const int lost = found - trueCalls(kv.second, in.truth);
        EXPECT_EQ(lost, 0) << lost << " of " << found << " true calls lost";
        if (gvcf) {
            EXPECT_EQ(tilingFault(kv.second), "");
        }
    }
}

TEST(PieceBoundary, Radizoriv)
{
    NEED_SAMPLE();
    TempDir d("split_run_radizoriv");
    sameRecordsEverywhere("Radizoriv", {"--var_type", "both"}, false, 80, d, boundaryInputs(true));
}

TEST(PieceBoundary, Zuvurerove)
{
    NEED_SAMPLE();
    TempDir d("split_run_zuvurerove");
    sameRecordsEverywhere("Zuvurerove", {}, false, 105, d, boundaryInputs(true));
}

TEST(PieceBoundary, ZuvureroveGvcf)
{
    NEED_SAMPLE();
    TempDir d("split_run_zuvurerove_gvcf");
    // Pieces of 1001 bases also end off the 300-base grid of the reference
    // confidence's stretches, in stretches without a variant: a position's
    // confidence is the same on either side of such a cut.
    Inputs in = boundaryInputs(true);
    in.pieces.insert(in.pieces.begin() + 1, "1001/100");
    sameRecordsEverywhere("Zuvurerove", {"--emit_mode", "gvcf"}, true, 105, d, in);
}

TEST(PieceBoundary, DNAfocus)
{
    NEED_SAMPLE();
    TempDir d("split_run_dnafocus");
    sameRecordsEverywhere("DNAfocus", {}, false, 105, d, boundaryInputs(true));
}

// A region that starts more than the profile's reach before a piece is cut
// by the next piece as the whole run cuts it: the SNP after the piece start
// keeps its quality and its phasing with the SNP before.
TEST(PieceBoundary, IndelEnds)
{
    if (!haveTools()) GTEST_SKIP() << "bcftools, samtools, bwa, art_illumina or python3 missing";
    ASSERT_FALSE(indelEndsSample().dir.empty()) << indelEndsSample().log;
    const struct {
        const char* algo;
        std::vector<std::string> args;
        bool gvcf;
    } rows[] = {
        {"DNAfocus", {}, false},
        {"DNAfocus", {"--emit_mode", "gvcf"}, true},
        {"Zuvurerove", {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.algo) + (row.gvcf ? " gvcf" : ""));
        TempDir d(std::string("split_run_indel_ends_") + row.algo + (row.gvcf ? "_gvcf" : ""));
        sameRecordsEverywhere(row.algo, row.args, row.gvcf, 100, d, indelEndsInputs());
    }
}

// Joint genotyping of the sample's own gVCF: a deletion and the record
// under it come from the input, not from reads.
TEST(PieceBoundary, ZIVAvever)
{
    NEED_SAMPLE();
    TempDir d("split_run_zivavever");
    const std::string gvcf = d.file("sample.g.vcf.gz");
    const SpawnResult r = drive({"-t", "4", "-r", sample().in("ref.fa"), "-i", sample().in("sample.bam"), "--algo",
                                 "Zuvurerove", "--emit_mode", "gvcf", gvcf});
    ASSERT_EQ(r.status, 0) << r.err;
    sameRecordsEverywhere("ZIVAvever", {"-v", gvcf}, false, 105, d, boundaryInputs(false));
}

// The somatic caller on the boundary sample as a tumor without a normal:
// its heterozygous variants, deletions across the piece starts among them,
// are called as somatic.
TEST(PieceBoundary, VIzozeruvere2TumorOnly)
{
    NEED_SAMPLE();
    TempDir d("split_run_vizozeruvere2_tumor_only");
    sameRecordsEverywhere("VIzozeruvere2", {"--tumor_sample", "S1"}, false, 105, d, boundaryInputs(true));
}

// The tumor/normal pair of the somatic callers' tests (the same simulation,
// shared with them).  The middle shard lies inside the widest gap between
// the whole run's records on chr1.
TEST(PieceBoundary, VIzozeruvere2TumorNormal)
{
    if (!haveTools()) GTEST_SKIP() << "bcftools, samtools, bwa, art_illumina or python3 missing";
    std::string log;
    const std::string dir = testutil::sharedData("somatic_pair_0.6mb_v1", [&](const std::string& dd) {
        int status = -1;
        log = testutil::capture(
            std::string(RAVELITH_SOURCE_DIR) + "/bench/simulate_somatic.sh " + dd + " 0.6 60 30 1.0 2 2>&1", &status);
        return status == 0;
    });
    ASSERT_FALSE(dir.empty()) << log;
    Inputs in{dir + "/ref.fa",
              {dir + "/tumor.bam", dir + "/normal.bam"},
              dir + "/somatic.vcf.gz",
              [](const std::vector<std::string>& records) {
                  std::vector<long> at;
                  for (const std::string& r : records)
                      if (r.rfind("chr1\t", 0) == 0) at.push_back(atol(r.c_str() + 5));
                  std::sort(at.begin(), at.end());
                  long a = 0, b = 0;
                  for (size_t i = 1; i < at.size(); ++i)
                      if (at[i] - at[i - 1] > b - a) {
                          a = at[i - 1];
                          b = at[i];
                      }
                  const long cut1 = a + (b - a) / 3, cut2 = a + 2 * (b - a) / 3;
                  return std::vector<std::vector<std::string>>{
                      {"--shard", "chr1:1-" + std::to_string(cut1)},
                      {"--shard", "chr1:" + std::to_string(cut1 + 1) + "-" + std::to_string(cut2)},
                      {"--shard", "chr1:" + std::to_string(cut2 + 1) + "-", "--shard", "chr2", "--shard", "chr3"}};
              }};
    TempDir d("split_run_vizozeruvere2_pair");
    sameRecordsEverywhere("VIzozeruvere2", {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"}, false, 220, d, in);
}

// ---------------------------------------------------------------------------
// The read writers and the files beside the VCFs.  Each runs whole on one
// thread at the default piece size, on four threads at 5000/100 and
// 7001/333, and as three shards (the middle one a thousand bases, the last
// one naming NO_COOR for the unplaced reads) put back together.

// The boundary sample with unplaced unmapped pairs appended, so that a
// split run has to carry them, and with same-strand pairs whose first read
// starts just before a multiple of 5000 (read-pair evidence of TNsv, made
// by the step that owns the read's start).
std::string readsFixture(const TempDir& d, int pairs)
{
    const std::string sam = d.file("reads.sam"), bam = d.file("reads.bam");
    std::string text = testutil::output("samtools view -h " + sample().in("sample.bam"));
    std::string rg;
    for (const std::string& l : testutil::lines(text))
        if (l.rfind("@RG\t", 0) == 0) rg = cols(l)[1].substr(3);
    const std::string tags = rg.empty() ? "" : "\tRG:Z:" + rg;
    const std::string qual(100, 'I');
    unsigned x = 12345;
    for (int i = 0; i < pairs; ++i)
        for (int flag : {77, 141}) {
            std::string seq;
            for (int k = 0; k < 100; ++k) {
                x = x * 1103515245u + 12345u;
                seq += "ACGT"[(x >> 16) & 3];
            }
            text += "unplaced" + std::to_string(i) + "\t" + std::to_string(flag) + "\t*\t0\t0\t*\t*\t0\t0\t" + seq +
                    "\t" + qual + tags + "\n";
        }
    // Pair k: both reads forward, 1-based starts b - 10 - k and b + 400.
    auto refAt = [&](long pos) {
        std::string seq;
        const std::string fa = testutil::output("samtools faidx " + sample().in("ref.fa") +
                                                " chr1:" + std::to_string(pos) + "-" + std::to_string(pos + 99));
        for (const std::string& l : testutil::lines(fa))
            if (!l.empty() && l[0] != '>') seq += l;
        return seq;
    };
    for (long b = 5000, k = 0; b < 80000; b += 5000, ++k) {
        const long p1 = b - 10 - k, p2 = b + 400;
        const std::string name = "samestrand" + std::to_string(k);
        text += name + "\t65\tchr1\t" + std::to_string(p1) + "\t60\t100M\t=\t" + std::to_string(p2) + "\t" +
                std::to_string(p2 + 100 - p1) + "\t" + refAt(p1) + "\t" + qual + tags + "\n";
        text += name + "\t129\tchr1\t" + std::to_string(p2) + "\t60\t100M\t=\t" + std::to_string(p1) + "\t-" +
                std::to_string(p2 + 100 - p1) + "\t" + refAt(p2) + "\t" + qual + tags + "\n";
    }
    testutil::writeFile(sam, text);
    if (testutil::run("samtools sort -o " + bam + " " + sam + " 2>/dev/null && samtools index " + bam) != 0) return "";
    return bam;
}

// The ways one output is made: the whole run first.
struct Split {
    std::string tag;
    std::vector<std::vector<std::string>> runs; // driver options of each run (one, or one per shard)
};

const std::vector<Split>& splits()
{
    static const std::vector<Split> v{
        {"whole", {{"-t", "1"}}},
        {"pieces 5000/100", {{"-t", "4", "--traverse_param", "5000/100"}}},
        {"pieces 7001/333", {{"-t", "4", "--traverse_param", "7001/333"}}},
        {"shards",
         {{"-t", "2", "--traverse_param", "7001/333", "--shard", "chr1:1-21000"},
          {"-t", "2", "--traverse_param", "7001/333", "--shard", "chr1:21001-22000"},
          {"-t", "2", "--traverse_param", "7001/333", "--shard", "chr1:22001-", "--shard", "chr2", "--shard",
           "NO_COOR"}}},
    };
    return v;
}

// The records of a BAM file in file order.
std::vector<std::string> bamRecords(const std::string& path)
{
    return testutil::lines(testutil::output("samtools view " + path));
}

// The lines of a text output that do not start with '#'.
std::vector<std::string> dataLines(const std::string& path)
{
    const std::string cat = path.size() > 3 && path.substr(path.size() - 3) == ".gz" ? "gzip -dc " : "cat ";
    std::vector<std::string> v;
    for (const std::string& l : testutil::lines(testutil::output(cat + path)))
        if (!l.empty() && l[0] != '#') v.push_back(l);
    return v;
}

std::string orderedDifference(const std::vector<std::string>& want, const std::vector<std::string>& got)
{
    std::vector<std::string> a = want, b = got;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    const std::string d = difference(a, b);
    if (!d.empty()) return d;
    for (size_t i = 0; i < want.size(); ++i)
        if (want[i] != got[i]) return "same lines, other order from line " + std::to_string(i + 1);
    return "";
}

struct WriterCase {
    const char* name;
    // The algo's arguments for one run: `out` is the output's stem.
    std::function<std::vector<std::string>(const std::string& out)> args;
    // Puts the shards' outputs (their stems) together into the stem `out`.
    std::function<bool(const std::vector<std::string>& parts, const std::string& out)> merge;
    // The outputs compared, as suffixes of the stem, with how they are read.
    std::vector<std::pair<std::string, std::function<std::vector<std::string>(const std::string&)>>> outputs;
    // Runs on the reads whose names neighbouring pairs share.
    bool reusedNames = false;
    // Runs on these reads instead (a fixture of its own).
    const std::string* input = nullptr;
    // What the whole run's output (its stem) must show besides: "" when it does.
    std::function<std::string(const std::string& stem)> check = nullptr;
};

// The reads of readsFixture with each two pairs that start next to one
// another under one name, as inputs that reuse read names have them (the
// pairs overlap, and share windows and pileups).
std::string reusedNamesFixture(const TempDir& d, const std::string& bam)
{
    const std::vector<std::string> recs = bamRecords(bam);
    std::map<std::string, long> firstPos;
    for (const std::string& l : recs) {
        const std::vector<std::string> f = cols(l);
        const long pos = f[2] == "*" ? 1L << 40 : atol(f[3].c_str());
        auto [it, added] = firstPos.emplace(f[0], pos);
        if (!added) it->second = std::min(it->second, pos);
    }
    std::vector<std::pair<long, std::string>> order;
    for (const auto& [name, pos] : firstPos) order.emplace_back(pos, name);
    std::sort(order.begin(), order.end());
    std::map<std::string, std::string> rename;
    for (size_t k = 0; k < order.size(); ++k) rename[order[k].second] = "shared" + std::to_string(k / 2);
    std::string text = testutil::output("samtools view -H " + bam);
    for (const std::string& l : recs) text += rename[cols(l)[0]] + l.substr(l.find('\t')) + "\n";
    const std::string sam = d.file("reused.sam"), out = d.file("reused.bam");
    testutil::writeFile(sam, text);
    if (testutil::run("samtools view -b -o " + out + " " + sam + " && samtools index " + out) != 0) return "";
    return out;
}

// The bases of the sample's reference at [pos, pos + len) (1-based).
std::string refBases(const std::string& contig, long pos, int len)
{
    std::string seq;
    const std::string fa = testutil::output("samtools faidx " + sample().in("ref.fa") + " " + contig + ":" +
                                            std::to_string(pos) + "-" + std::to_string(pos + len - 1) + " 2>/dev/null");
    for (const std::string& l : testutil::lines(fa))
        if (!l.empty() && l[0] != '>') seq += l;
    return seq;
}

// A SAM line of a read that matches the reference (1-based positions).
struct SamRead {
    std::string name;
    int flag;
    std::string contig;
    long pos;
    std::string mateContig; // "=" for the same contig
    long matePos;
    long tlen;
    int len;
    char qual;
    std::string tags; // "" or tab-led
};

SamRead pairRead(const std::string& name, int flag, const std::string& contig, long pos, const std::string& mateContig,
                 long matePos, long tlen, int len = 100, char qual = 'I', const std::string& tags = "")
{
    return SamRead{name, flag, contig, pos, mateContig, matePos, tlen, len, qual, tags};
}

// The reads of bam (its header kept) with the records of more added, sorted
// and indexed as out; "" when samtools fails.
std::string withReads(const TempDir& d, const std::string& bam, const std::vector<SamRead>& more,
                      const std::string& out)
{
    std::string text = testutil::output("samtools view -h " + bam), rg;
    for (const std::string& l : testutil::lines(text))
        if (l.rfind("@RG\t", 0) == 0) rg = cols(l)[1].substr(3);
    std::map<std::string, std::string> seqOf; // reference stretches, fetched once
    std::string lines;
    for (const SamRead& r : more) {
        const std::string contig = r.contig;
        const long from = (r.pos - 1) / 20000 * 20000 + 1;
        std::string& stretch = seqOf[contig + ":" + std::to_string(from)];
        if (stretch.empty()) stretch = refBases(contig, from, 20400);
        const std::string seq = stretch.substr(size_t(r.pos - from), size_t(r.len));
        lines += r.name + "\t" + std::to_string(r.flag) + "\t" + contig + "\t" + std::to_string(r.pos) + "\t60\t" +
                 std::to_string(r.len) + "M\t" + r.mateContig + "\t" + std::to_string(r.matePos) + "\t" +
                 std::to_string(r.tlen) + "\t" + seq + "\t" + std::string(size_t(r.len), r.qual) +
                 (rg.empty() ? "" : "\tRG:Z:" + rg) + r.tags + "\n";
    }
    const std::string sam = d.file(out + ".sam"), path = d.file(out + ".bam");
    testutil::writeFile(sam, text + lines);
    if (testutil::run("samtools sort -o " + path + " " + sam + " 2>/dev/null && samtools index " + path) != 0)
        return "";
    std::remove(sam.c_str());
    return path;
}

// Four pairs with one read in chr1:21001-22000 (the middle shard) and the
// other on chr2, none with a neighbour of its 5' position: the default
// score file holds no line for them.
std::string crossContigFixture(const TempDir& d, const std::string& bam)
{
    std::vector<SamRead> more;
    for (int k = 0; k < 4; ++k) {
        const std::string name = "crosscontig" + std::to_string(k);
        const long p1 = 21100 + 200 * k, p2 = 30000 + 500 * k;
        more.push_back(pairRead(name, 97, "chr1", p1, "chr2", p2, 0));
        more.push_back(pairRead(name, 145, "chr2", p2, "chr1", p1, 0));
    }
    return withReads(d, bam, more, "cross_contig");
}

// Pairs that reuse a name 1.2 kb apart and cross each other (first reads at
// 40000 and 40300, last reads at 41101 and 41401), and a duplicate of the
// first pair of lower quality under a name of its own: it alone is marked,
// both its reads.
std::string reusedPairsFixture(const TempDir& d, const std::string& bam)
{
    std::vector<SamRead> more;
    for (const auto& [name, p1, qual] : std::vector<std::tuple<std::string, long, char>>{
             {"twin", 40000, 'I'}, {"twin", 40300, 'I'}, {"twindup", 40000, '5'}}) {
        const long p2 = p1 + 1101, tlen = p2 + 100 - p1;
        more.push_back(pairRead(name, 99, "chr1", p1, "=", p2, tlen, 100, qual));
        more.push_back(pairRead(name, 147, "chr1", p2, "=", p1, -tlen, 100, qual));
    }
    return withReads(d, bam, more, "reused_pairs");
}

// "" when exactly the reads of the duplicate pair are marked among the
// reads that reuse a name.
std::string onlyTheDuplicatePairMarked(const std::string& bam)
{
    std::string wrong;
    for (const std::string& l : bamRecords(bam)) {
        const std::vector<std::string> f = cols(l);
        if (f[0] != "twin" && f[0] != "twindup") continue;
        const bool marked = (atoi(f[1].c_str()) & 0x400) != 0;
        if (marked != (f[0] == "twindup")) wrong += " " + f[0] + "@" + f[3];
    }
    return wrong.empty() ? "" : "wrongly marked or unmarked:" + wrong;
}

// Pairs 300 bases apart, 160,000 reads over chr1:30001-50000 (more than the
// mate fixer holds at once), behind a supplementary and a secondary record
// at 29,901 and 30,501 whose mate lies 50 kb ahead.  Every pair gets its
// mate fields fixed whatever the pieces.
std::string denseFixture(const TempDir& d, const std::string& bam)
{
    std::vector<SamRead> more;
    unsigned x = 777;
    for (int i = 0; i < 80000; ++i) {
        x = x * 1103515245u + 12345u;
        const long p1 = 30001 + long((x >> 8) % 19700), p2 = p1 + 250;
        const std::string name = "dense" + std::to_string(i);
        more.push_back(pairRead(name, 99, "chr1", p1, "=", p2, 300, 50, 'I', "\tMC:Z:50M"));
        more.push_back(pairRead(name, 147, "chr1", p2, "=", p1, -300, 50, 'I', "\tMC:Z:50M"));
    }
    more.push_back(pairRead("farmate", 99, "chr1", 79701, "=", 80001, 400, 100, 'I', "\tMC:Z:100M"));
    more.push_back(pairRead("farmate", 147, "chr1", 80001, "=", 79701, -400, 100, 'I', "\tMC:Z:100M"));
    more.push_back(pairRead("farmate", 2145, "chr1", 29901, "=", 80001, 400, 50, 'I', "\tMC:Z:100M"));
    more.push_back(pairRead("farmate", 353, "chr1", 30501, "=", 80001, 400, 50, 'I', "\tMC:Z:100M"));
    return withReads(d, bam, more, "dense");
}

// Pairs whose last read an aligner split, its supplementary record lying
// between the two primary records and overlapping the first only: the
// supplementary ends 3 bases before a multiple B of 100 (not of 1000), the
// primaries overlap across B, so that the steps of 100 bases and of 1000
// see the supplementary beside both mates or beside the first alone.
std::string splitReadsFixture(const TempDir& d, const std::string& bam)
{
    std::vector<SamRead> more;
    for (long b : {52300L, 53400L, 54500L, 56700L}) {
        const std::string name = "splitmate" + std::to_string(b);
        const long p1 = b - 62, p2 = b - 2;
        more.push_back(pairRead(name, 99, "chr1", p1, "=", p2, 160));
        more.push_back(pairRead(name, 147, "chr1", p2, "=", p1, -160));
        more.push_back(pairRead(name, 2193, "chr1", p1 + 20, "=", p1, -60, 40));
    }
    return withReads(d, bam, more, "split_reads");
}

// The records of a haplotype BAM, their tags in name order (samtools merge
// moves RG), sorted; a file samtools cannot index (unsorted) gives a line
// saying so.
std::vector<std::string> haplotypeRecords(const std::string& path)
{
    std::vector<std::string> v;
    if (testutil::run("samtools index -o " + path + ".check.bai " + path + " 2>/dev/null") != 0)
        v.push_back(path + " is not sorted");
    for (const std::string& l : bamRecords(path)) {
        std::vector<std::string> f = cols(l);
        std::sort(f.begin() + 11, f.end());
        std::string t = f[0];
        for (size_t i = 1; i < f.size(); ++i) t += "\t" + f[i];
        v.push_back(t);
    }
    std::sort(v.begin(), v.end());
    return v;
}

bool mergeBams(const std::vector<std::string>& parts, const std::string& out)
{
    std::string cmd = "samtools merge -f -c -p -o " + out + ".bam";
    for (const std::string& p : parts) cmd += " " + p + ".bam";
    return testutil::run(cmd) == 0;
}

bool catBams(const std::vector<std::string>& parts, const std::string& out)
{
    std::string cmd = "samtools cat -o " + out + ".bam";
    for (const std::string& p : parts) cmd += " " + p + ".bam";
    return testutil::run(cmd) == 0;
}

TEST(PieceBoundary, ReadWritersAndSideOutputs)
{
    NEED_SAMPLE();
    TempDir d("split_run_read_writers");
    const std::string reads = readsFixture(d, 45);
    ASSERT_FALSE(reads.empty());
    const std::string reused = reusedNamesFixture(d, reads);
    ASSERT_FALSE(reused.empty());
    const std::string ref = sample().in("ref.fa");
    const std::string score = d.file("score.txt.gz");
    SpawnResult r = drive({"-t", "2", "-r", ref, "-i", reads, "--algo", "LocusCollector", score});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string crossContig = crossContigFixture(d, reads), reusedPairs = reusedPairsFixture(d, reads);
    const std::string dense = denseFixture(d, reads), splitReads = splitReadsFixture(d, reads);
    ASSERT_FALSE(crossContig.empty() || reusedPairs.empty() || dense.empty() || splitReads.empty());
    // Their score files, made whole with the defaults.
    const std::string crossScore = d.file("cross_score.txt.gz"), reusedScore = d.file("reused_score.txt.gz");
    for (const auto& [in, out] : {std::pair{crossContig, crossScore}, std::pair{reusedPairs, reusedScore}}) {
        r = drive({"-t", "2", "-r", ref, "-i", in, "--algo", "LocusCollector", out});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The score files of the shards, each with the lines of its own reads:
    // every Razed run reads all of them.
    std::vector<std::string> shardScores;
    for (const std::vector<std::string>& shard : splits().back().runs) {
        shardScores.insert(shardScores.end(),
                           {"--score_info", d.file("score" + std::to_string(shardScores.size() / 2) + ".txt.gz")});
        std::vector<std::string> a = shard;
        a.insert(a.end(), {"-r", ref, "-i", reads, "--algo", "LocusCollector", "--pair_start_dist_thr", "50",
                           shardScores.back()});
        r = drive(a);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Razed's shards: their BAMs joined, their metrics merged by --merge.
    const auto razedJoin = [&](const std::vector<std::string>& parts, const std::string& o) {
        std::vector<std::string> a{"--algo", "Razed", "--merge", o + ".metrics"};
        for (const std::string& p : parts) a.push_back(p + ".metrics");
        return catBams(parts, o) && drive(a).status == 0;
    };
    const std::vector<WriterCase> cases{
        {"ReadWriter",
         [](const std::string& o) { return std::vector<std::string>{o + ".bam"}; },
         catBams,
         {{".bam", bamRecords}}},
        {"Razed",
         [&](const std::string& o) {
             return std::vector<std::string>{"--score_info", score, "--metrics", o + ".metrics", o + ".bam"};
         },
         razedJoin,
         {{".bam", bamRecords}, {".metrics", dataLines}}},
        {"Razed",
         [&](const std::string& o) {
             std::vector<std::string> a{"--pair_start_dist_thr", "50", "--metrics", o + ".metrics", o + ".bam"};
             a.insert(a.begin(), shardScores.begin(), shardScores.end());
             return a;
         },
         razedJoin,
         {{".bam", bamRecords}, {".metrics", dataLines}}},
        // Pairs across contigs without a neighbour of their 5' position:
        // the small middle shard has no score line for its reads' mates.
        {"Razed",
         [&](const std::string& o) {
             return std::vector<std::string>{"--score_info", crossScore, "--metrics", o + ".metrics", o + ".bam"};
         },
         razedJoin,
         {{".bam", bamRecords}, {".metrics", dataLines}},
         false,
         &crossContig},
        // Two pairs of one name 1.2 kb apart whose reads interleave, one
        // of them duplicated under another name.
        {"Razed",
         [&](const std::string& o) {
             return std::vector<std::string>{"--score_info", reusedScore, "--metrics", o + ".metrics", o + ".bam"};
         },
         razedJoin,
         {{".bam", bamRecords}, {".metrics", dataLines}},
         false,
         &reusedPairs,
         [](const std::string& o) { return onlyTheDuplicatePairMarked(o + ".bam"); }},
        {"RNASplitReadsAtJunction",
         [](const std::string& o) {
             return std::vector<std::string>{"--reassign_mapq", "255:60", o + ".bam"};
         },
         catBams,
         {{".bam", bamRecords}}},
        {"Realigner",
         [](const std::string& o) { return std::vector<std::string>{o + ".bam"}; },
         catBams,
         {{".bam", bamRecords}}},
        // The haplotype BAMs beside the calls: a region is written once,
        // by the piece (and the shard) that holds its start.
        {"Zuvurerove",
         [](const std::string& o) {
             return std::vector<std::string>{"--bam_output", o + ".bam", o + ".vcf.gz"};
         },
         mergeBams,
         {{".bam", haplotypeRecords}}},
        {"VIzozeruvere2",
         [](const std::string& o) {
             return std::vector<std::string>{"--tumor_sample", "S1", "--bam_output", o + ".bam", o + ".vcf.gz"};
         },
         mergeBams,
         {{".bam", haplotypeRecords}}},
        // Secondary and supplementary records whose mate lies far ahead
        // in front of more reads than the mate fixer holds at once.
        {"Realigner",
         [](const std::string& o) { return std::vector<std::string>{o + ".bam"}; },
         catBams,
         {{".bam", bamRecords}},
         false,
         &dense,
         [](const std::string& o) {
             size_t dense = 0, unfixed = 0;
             for (const std::string& l : bamRecords(o + ".bam"))
                 if (l.rfind("dense", 0) == 0) {
                     ++dense;
                     unfixed += l.find("\tMQ:i:60") == std::string::npos;
                 }
             return dense == 160000 && unfixed == 0 ? ""
                                                    : std::to_string(unfixed) + " of " + std::to_string(dense) +
                                                          " dense reads without their mate's MQ";
         }},
        // Reused read names: mates are the reads of one name that point at
        // each other, whatever other pairs share the window or pileup.
        {"Realigner",
         [](const std::string& o) { return std::vector<std::string>{o + ".bam"}; },
         catBams,
         {{".bam", bamRecords}},
         true},
        {"Radizoriv",
         [](const std::string& o) { return std::vector<std::string>{o + ".vcf.gz"}; },
         [](const std::vector<std::string>& parts, const std::string& o) {
             std::vector<std::string> a{"--algo", "Radizoriv", "--merge", o + ".vcf.gz"};
             for (const std::string& p : parts) a.push_back(p + ".vcf.gz");
             return drive(a).status == 0;
         },
         {{".vcf.gz", dataLines}},
         true},
        // Its tracks have no merge: pieces only.
        {"DAver",
         [](const std::string& o) {
             return std::vector<std::string>{"--tumor_sample",    "S1",         "--power_out", o + ".power",
                                             "--tumor_depth_out", o + ".depth", o + ".vcf.gz"};
         },
         nullptr,
         {{".vcf.gz", dataLines}, {".power", dataLines}, {".depth", dataLines}},
         true},
        // Supplementary records of a mate between the mates.
        {"DAver",
         [](const std::string& o) {
             return std::vector<std::string>{"--tumor_sample",    "S1",         "--power_out", o + ".power",
                                             "--tumor_depth_out", o + ".depth", o + ".vcf.gz"};
         },
         nullptr,
         {{".vcf.gz", dataLines}, {".power", dataLines}, {".depth", dataLines}},
         false,
         &splitReads},
        // The soft-clip and read-pair evidence files; pieces only (a
        // shard's read-pair records lie at its mates' positions).
        {"TNsv",
         [](const std::string& o) {
             return std::vector<std::string>{"--tumor_sample", "S1", o};
         },
         nullptr,
         {{".data.vcf.gz", dataLines}, {".mat.vcf.gz", dataLines}}},
        // Every read with its mate 50 bases away or more gets a line.  The
        // ordinal field is the read's rank in its traversal step (README):
        // the rest of the line must not change.  Pieces only: a shard's
        // file would list the mates of its own reads.
        {"LocusCollector",
         [](const std::string& o) {
             return std::vector<std::string>{"--pair_start_dist_thr", "50", "--score_info_reduce", "0", o + ".txt.gz"};
         },
         nullptr,
         {{".txt.gz",
           [](const std::string& path) {
               std::vector<std::string> v = dataLines(path);
               for (std::string& l : v) {
                   std::vector<std::string> f = cols(l);
                   std::vector<std::string> info = testutil::split(f.at(7), ';');
                   info.at(4) = "*";
                   l = f[0] + "\t" + f[1];
                   for (const std::string& i : info) l += "\t" + i;
               }
               return v;
           }}}},
    };
    // Each row on its own: a run that fails ends its row only.
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.name + std::string(c.input != nullptr ? " on " + *c.input : ""));
        [&] {
            std::map<std::string, std::string> stems;
            for (const Split& s : splits()) {
                if (s.runs.size() > 1 && c.merge == nullptr) continue;
                const std::string stem = d.file(std::string(c.name) + "_" + std::to_string(&c - cases.data()) + "_" +
                                                std::to_string(stems.size()));
                std::vector<std::string> parts;
                for (size_t i = 0; i < s.runs.size(); ++i) {
                    const std::string part = s.runs.size() > 1 ? stem + "_shard" + std::to_string(i) : stem;
                    std::vector<std::string> a = s.runs[i];
                    a.insert(a.end(), {"-r", ref, "-i",
                                       c.input != nullptr ? *c.input
                                       : c.reusedNames    ? reused
                                                          : reads,
                                       "--algo", c.name});
                    const std::vector<std::string> more = c.args(part);
                    a.insert(a.end(), more.begin(), more.end());
                    r = drive(a);
                    ASSERT_EQ(r.status, 0) << c.name << ", " << s.tag << ": " << r.err;
                    parts.push_back(part);
                }
                if (parts.size() > 1) {
                    ASSERT_TRUE(c.merge(parts, stem)) << c.name;
                }
                stems[s.tag] = stem;
            }
            if (c.check != nullptr) {
                EXPECT_EQ(c.check(stems["whole"]), "");
            }
            for (const auto& [suffix, read] : c.outputs) {
                const std::vector<std::string> want = read(stems["whole"] + suffix);
                ASSERT_FALSE(want.empty()) << c.name << suffix;
                for (const auto& [tag, stem] : stems) {
                    SCOPED_TRACE(std::string(c.name) + suffix + ", " + tag);
                    EXPECT_EQ(orderedDifference(want, read(stem + suffix)), "");
                }
            }
        }();
    }
}

// Metrics that no merge puts together refuse a sharded run.
TEST(PieceBoundary, ShardedCollectVCMetricsRefused)
{
    NEED_SAMPLE();
    TempDir d("split_run_vc_metrics");
    const SpawnResult r = drive({"-r", sample().in("ref.fa"), "--shard", "chr2", "--algo", "CollectVCMetrics", "-v",
                                 sample().in("truth.vcf.gz"), "-d", sample().in("truth.vcf.gz"), d.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: Algo CollectVCMetrics does not support sharded traversal mode"), std::string::npos)
        << r.err;
    EXPECT_FALSE(testutil::fileExists(d.file("out.variant_calling_summary_metrics")));
}

} // namespace
