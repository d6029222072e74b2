// ZIVAvever through the driver: simulated gVCFs of four samples joint-
// genotyped with small pieces (deletions across piece ends) and checked with
// bcftools against duplicates and REF mismatches and against each sample's
// own calls; the same records from one piece, from threads and from shards;
// small hand-written gVCFs for spanning deletions, allele trimming, depths,
// reference-only sites and malformed samples; the option and input errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

using testutil::TempDir;

// Runs the ZIVAvever algorithm through the driver binary and checks its VCF output with external
// tools. A lazily built Sim runs simulate_gvcfs.py once to make a reference and four sample gVCFs.
// Two tests joint-genotype those with various threads, piece sizes and shards, and compare the
// result with each other and with the script's expectations. ZIVAveverSmall writes a pseudo-random
// 300-base reference and small bgzipped, indexed gVCFs, and its run helper returns output records
// keyed by position. Any test is skipped unless bcftools, tabix, bgzip, samtools and python3 are
// found.
bool haveTools()
{
    for (const char* t : {"bcftools", "tabix", "bgzip", "samtools", "python3"})
        if (!testutil::haveTool(t)) return false;
    return true;
}

// Must be the first statement of a test body, because GTEST_SKIP returns from the enclosing
// function.
#define NEED_TOOLS()                                                                                                   \
    if (!haveTools()) GTEST_SKIP() << "bcftools, tabix, bgzip, samtools or python3 missing"

// Path of the helper script in the source tree; its simulate, starts and compare subcommands are
// used below.
std::string script() { return std::string(RAVELITH_SOURCE_DIR) + "/variant/test/algo/vcall/simulate_gvcfs.py"; }

// The data lines of a VCF (plain or compressed).
std::vector<std::string> body(const std::string& path)
{
    std::vector<std::string> out;
    // zcat -f passes plain files through unchanged, so one reader serves .vcf and .vcf.gz; empty
    // lines and header lines are dropped.
    for (const std::string& l : testutil::lines(testutil::capture("zcat -f " + testutil::shellQuote(path))))
        if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
}

std::vector<std::string> fields(const std::string& line, char sep = '\t')
{
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string x;
    while (std::getline(ss, x, sep)) out.push_back(x);
    return out;
}

testutil::SpawnResult drive(const std::vector<std::string>& args) { return testutil::runDriver(args); }

// ---------------------------------------------------------------------------
// Simulated samples.

struct Sim {
    // Shared by both simulated-sample tests; ok stays false, with the script's output kept in log,
    // when tools are missing or the script fails.
    TempDir dir{"zivavever_sim"};
    std::vector<std::string> inputs;
    bool ok = false;
    std::string log;
    Sim()
    {
        if (!haveTools()) return;
        int status = -1;
        // stderr is merged into stdout so a failed run can be shown through log.
        log = testutil::capture("python3 " + script() + " simulate " + dir.path + " 2>&1", &status);
        if (status != 0) return;
        // Only the exit status is checked; the script is relied on to leave s0 to s3 and ref.fa in
        // the directory.
        for (int s = 0; s < 4; ++s) inputs.push_back(dir.file("s" + std::to_string(s) + ".g.vcf.gz"));
        ok = true;
    }
    // Driver options come first, then the algorithm, one -v per sample, and the output last.
    std::vector<std::string> args(const std::string& out, const std::vector<std::string>& driverOpts) const
    {
        std::vector<std::string> a{"-r", dir.file("ref.fa")};
        a.insert(a.end(), driverOpts.begin(), driverOpts.end());
        a.push_back("--algo");
        a.push_back("ZIVAvever");
        for (const std::string& in : inputs) {
            a.push_back("-v");
            a.push_back(in);
        }
        a.push_back(out);
        return a;
    }
};

Sim& sim()
{
    // A function-local static, so the simulation runs at most once per test process, on first use.
    static Sim s;
    return s;
}

TEST(ZIVAveverRun, SimulatedSamplesAcrossPieceEnds)
{
    NEED_TOOLS();
    ASSERT_TRUE(sim().ok) << sim().log;
    const TempDir& d = sim().dir;
    const std::string joint = d.file("joint.vcf.gz");
    // Three threads and the piece parameter put piece ends inside the data; the region check below
    // expects one near chr1:20000.
    testutil::SpawnResult r = drive(sim().args(joint, {"-t", "3", "--traverse_param", "20000/1000"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> records = body(joint);

    // One record per position where some sample has a call, none twice.
    const std::vector<std::string> starts =
        testutil::lines(testutil::output("python3 " + script() + " starts " + d.path));
    // The script's starts are CHROM TAB POS in output order, so equal counts plus line-by-line
    // equality mean one record per start, none twice.
    ASSERT_EQ(records.size(), starts.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const std::vector<std::string> f = fields(records[i]);
        EXPECT_EQ(f[0] + "\t" + f[1], starts[i]);
    }
    const std::string dedup = d.file("dedup.vcf");
    // norm -d exact drops any record that exactly repeats an earlier one, so an unchanged count
    // shows there were none.
    testutil::output("bcftools norm -d exact -o " + dedup + " " + joint + " 2>/dev/null");
    EXPECT_EQ(body(dedup).size(), records.size()) << "bcftools norm -d exact removed records";
    int status = -1;
    const std::string check =
        testutil::capture("bcftools norm -c e -f " + d.file("ref.fa") + " -o /dev/null " + joint + " 2>&1", &status);
    EXPECT_EQ(status, 0) << check;
    EXPECT_EQ(check.find("REF_MISMATCH"), std::string::npos) << check;

    // Each sample's genotype against its single-sample call.
    const std::string cmp = testutil::output("python3 " + script() + " compare " + d.path + " " + joint);
    // The summary is one line of ten space-separated fields: field 1 is the record count, and
    // fields 3 and 5 are the compared and agreeing pairs. Agreement must reach 99.5%.
    const std::vector<std::string> f = fields(testutil::lines(cmp)[0], ' ');
    ASSERT_EQ(f.size(), 10u) << cmp;
    const double pairs = atof(f[3].c_str()), agree = atof(f[5].c_str());
    EXPECT_EQ(f[1], std::to_string(records.size()));
    EXPECT_GE(agree / pairs, 0.995) << cmp;
    std::printf("genotype agreement with the single-sample calls: %s\n", testutil::lines(cmp)[0].c_str());

    // Multi-allelic sites and spanning deletions are among them.
    int multi = 0, star = 0;
    for (const std::string& l : records) {
        const std::string alt = fields(l)[4];
        if (alt.find(',') != std::string::npos) ++multi;
        if (alt.find('*') != std::string::npos) ++star;
    }
    EXPECT_GT(multi, 20);
    EXPECT_GT(star, 10);

    // The index answers region queries across a piece end.
    const std::string region = testutil::output("bcftools view -H -r chr1:19990-20010 " + joint + " | wc -l");
    int inRegion = 0;
    for (const std::string& l : records) {
        const std::vector<std::string> g = fields(l);
        // A record meets the query when its REF span [pos, pos + len(REF) - 1] overlaps [19990,
        // 20010], so deletions starting before 19990 count too.
        const long pos = atol(g[1].c_str()), end = pos + (long)g[3].size() - 1;
        if (g[0] == "chr1" && pos <= 20010 && end >= 19990) ++inRegion;
    }
    EXPECT_EQ(atoi(region.c_str()), inRegion);
    EXPECT_GT(inRegion, 2);
}

TEST(ZIVAveverRun, SameRecordsFromOnePieceThreadsAndShards)
{
    NEED_TOOLS();
    ASSERT_TRUE(sim().ok) << sim().log;
    const TempDir& d = sim().dir;
    const std::string one = d.file("one.vcf.gz"), many = d.file("many.vcf.gz");
    // The single-thread run with default pieces is the baseline; four threads and smaller pieces
    // must give the same lines, and firstDifference returns empty when they do.
    testutil::SpawnResult r = drive(sim().args(one, {"-t", "1"}));
    ASSERT_EQ(r.status, 0) << r.err;
    r = drive(sim().args(many, {"-t", "4", "--traverse_param", "7000/500"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> a = body(one);
    ASSERT_GT(a.size(), 1000u);
    EXPECT_EQ(testutil::firstDifference(a, body(many)), "");

    // Each shard is run on its own and the parts are joined with --merge. The result must equal
    // the baseline and carry an index that tabix can list.
    const std::vector<std::string> shards = {"chr1:1-30000", "chr1:30001-100000", "chr2"};
    std::vector<std::string> mergeArgs{"--algo", "ZIVAvever", "--merge", d.file("merged.vcf.gz")};
    for (size_t i = 0; i < shards.size(); ++i) {
        const std::string part = d.file("part" + std::to_string(i) + ".vcf.gz");
        r = drive(sim().args(part, {"-t", "2", "--shard", shards[i], "--traverse_param", "20000/1000"}));
        ASSERT_EQ(r.status, 0) << r.err;
        mergeArgs.push_back(part);
    }
    r = drive(mergeArgs);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::firstDifference(a, body(d.file("merged.vcf.gz"))), "");
    EXPECT_EQ(testutil::run("tabix -l " + d.file("merged.vcf.gz") + " >/dev/null"), 0);
}

// ---------------------------------------------------------------------------
// Hand-written gVCFs over a small reference.

const char* const kHeader =
    "##fileformat=VCFv4.2\n"
    "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">\n"
    "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum DP\">\n"
    "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">\n"
    "##FORMAT=<ID=XT,Number=1,Type=String,Description=\"Passed through\">\n"
    "##GVCFBlock0-99=minGQ=0(inclusive),maxGQ=99(exclusive)\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
    "##contig=<ID=chrT,length=300>\n";

// Each test gets a fresh directory, and SetUp writes the reference and its index by hand.
struct ZIVAveverSmall : public ::testing::Test {
    TempDir dir{"zivavever_small"};
    std::string seq;
    std::string ref;

    void SetUp() override
    {
        // A fixed linear congruential generator gives the same 300 bases on every run; bits 16 and
        // 17 of each state pick the base.
        uint32_t x = 12345;
        for (int i = 0; i < 300; ++i) {
            x = x * 1103515245u + 12345u;
            seq += "ACGT"[(x >> 16) & 3];
        }
        ref = dir.write("ref.fa", ">chrT\n" + seq + "\n");
        // The fai fields are name, length, offset 6 (after the six bytes of ">chrT\n"), 300 bases
        // per line and 301 bytes per line counting the newline.
        dir.write("ref.fa.fai", "chrT\t300\t6\t300\t301\n");
    }
    // The reference bases of 1-based [pos, pos + n).
    std::string bases(int pos, int n = 1) const { return seq.substr((size_t)pos - 1, (size_t)n); }
    // Always differs from the reference base, so it can serve as a SNP alternate.
    std::string other(int pos) const { return bases(pos) == "A" ? "C" : "A"; }
    // A hom-ref block over [from, to]; DP is minDp + 3 and GQ is fixed at 40.
    std::string block(int from, int to, const std::string& pl = "0,40,400", int minDp = 15) const
    {
        return "chrT\t" + std::to_string(from) + "\t.\t" + bases(from) +
               "\t<NON_REF>\t.\t.\tEND=" + std::to_string(to) +
               "\tGT:DP:GQ:MIN_DP:PL\t0/0:" + std::to_string(minDp + 3) + ":40:" + std::to_string(minDp) + ":" + pl;
    }
    // <NON_REF> follows the given ALT, so a one-alt record has three alleles and a diploid PL
    // needs six values.
    std::string variant(int pos, const std::string& r, const std::string& alt, const std::string& sample,
                        const std::string& format = "GT:AD:DP:GQ:PL", const std::string& info = "DP=20") const
    {
        return "chrT\t" + std::to_string(pos) + "\t.\t" + r + "\t" + alt + ",<NON_REF>\t100\t.\t" + info + "\t" +
               format + "\t" + sample;
    }
    // A bgzipped, indexed gVCF of one sample from its lines.
    std::string gvcf(const std::string& name, const std::string& sample, const std::vector<std::string>& lines)
    {
        // bgzip replaces the plain file with path.gz, which tabix then indexes; a failure is only
        // an EXPECT, so the test carries on.
        std::string text =
            std::string(kHeader) + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + sample + "\n";
        for (const std::string& l : lines) text += l + "\n";
        const std::string path = dir.write(name, text);
        EXPECT_EQ(testutil::run("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz"), 0);
        return path + ".gz";
    }
    // The two samples of the spanning-deletion, trimming and depth cases.
    void twoSamples()
    {
        // S1 has a hom-alt 4-base deletion at 21 and SNPs at 40, 60 and 80. The one at 60 has an
        // extra XT field and no INFO DP. It also has a block 22 to 39 with MIN_DP 12 and all-zero
        // PLs over 100 to 120.
        s1 = gvcf("s1.g.vcf", "S1",
                  {block(1, 20), variant(21, bases(21, 4), bases(21), "1/1:0,20,0:20:99:900,300,0,900,300,900"),
                   block(22, 39, "0,40,400", 12),
                   variant(40, bases(40), other(40), "0/1:10,10,0:20:99:300,0,300,400,400,800"), block(41, 59),
                   variant(60, bases(60), other(60), "0/1:10,10,0:20:99:300,0,300,400,400,800:a%sb",
                           "GT:AD:DP:GQ:PL:XT", "."),
                   block(61, 79), variant(80, bases(80), other(80), "0/1:10,10,0:20:99:300,0,300,400,400,800"),
                   block(81, 99), block(100, 120, "0,0,0"), block(121, 300)});
        // S2 has SNPs at 23 (under S1's deletion of 21 to 24) and 25 (past it), and at 40 a
        // deletion of base 41. It has no records over 56 to 65 and a four-value PL at 80.
        s2 = gvcf("s2.g.vcf", "S2",
                  {block(1, 22), variant(23, bases(23), other(23), "0/1:9,9,0:18:99:300,0,300,400,400,800"),
                   block(24, 24), variant(25, bases(25), other(25), "0/1:9,9,0:18:99:300,0,300,400,400,800"),
                   block(26, 39),
                   variant(40, bases(40, 3), bases(40) + bases(42), "0/1:9,9,0:18:99:300,0,300,400,400,800"),
                   block(41, 55), block(66, 79), variant(80, bases(80), other(80), "0/1:9,9,0:18:99:300,0,300,400"),
                   block(81, 99), block(100, 120, "0,0,0"), block(121, 300)});
    }
    std::map<int, std::vector<std::string>> run(const std::vector<std::string>& extra, std::string* err = nullptr)
    {
        std::vector<std::string> a{"-t", "2", "-r", ref};
        // The last element of extra is the output path and all before it go in as driver options,
        // so extra must not be empty.
        a.insert(a.end(), extra.begin(), extra.begin() + (long)(extra.size() - 1));
        a.insert(a.end(), {"--algo", "ZIVAvever", "-v", s1, "-v", s2, extra.back()});
        testutil::SpawnResult r = drive(a);
        EXPECT_EQ(r.status, 0) << r.err;
        if (err) *err = r.err;
        std::map<int, std::vector<std::string>> out;
        // Keyed by POS, so a later record at the same position replaces an earlier one.
        for (const std::string& l : body(extra.back())) out[atoi(fields(l)[1].c_str())] = fields(l);
        return out;
    }
    // FORMAT value of column c (9 = first sample) by key.
    static std::string value(const std::vector<std::string>& rec, size_t c, const std::string& key)
    {
        const std::vector<std::string> keys = fields(rec[8], ':'), vals = fields(rec[c], ':');
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key) return i < vals.size() ? vals[i] : "";
        return "<none>";
    }
    std::string s1, s2;
};

TEST_F(ZIVAveverSmall, SpanningDeletionsTrimmingAndDepths)
{
    NEED_TOOLS();
    twoSamples();
    std::string err;
    std::map<int, std::vector<std::string>> recs = run({dir.file("out.vcf.gz")}, &err);
    // The deletion, then S2's SNP under it with S1 as */* (S1's block that
    // starts one base after the deletion is not the record chosen there).
    ASSERT_TRUE(recs.count(21));
    EXPECT_EQ(recs[21][3], bases(21, 4));
    ASSERT_TRUE(recs.count(23));
    EXPECT_EQ(recs[23][4], other(23) + ",*");
    // Column 9 is S1 and column 10 is S2, in the order of the -v options.
    EXPECT_EQ(value(recs[23], 9, "GT"), "2/2");
    EXPECT_EQ(value(recs[23], 10, "GT"), "0/1");
    // Past the deletion's end the "*" is gone; S1's block from 22 gives its
    // MIN_DP as AD and DP; the coverage annotator then takes MIN_DP out of
    // the record (it only serves the MQ of the joint record).
    ASSERT_TRUE(recs.count(25));
    EXPECT_EQ(recs[25][4], other(25));
    EXPECT_EQ(value(recs[25], 9, "GT"), "0/0");
    EXPECT_EQ(value(recs[25], 9, "AD"), "12,0");
    EXPECT_EQ(value(recs[25], 9, "DP"), "12");
    EXPECT_EQ(value(recs[25], 9, "MIN_DP"), "<none>");
    // REF xCT with GCT and xT trimmed to two bases.
    ASSERT_TRUE(recs.count(40));
    EXPECT_EQ(recs[40][3], bases(40, 2));
    // The merged REF is S2's three bases. S1's alternate grows to other(40) + 41 + 42 and S2's is
    // 40 + 42, and dropping the common trailing base 42 leaves two-base alleles.
    EXPECT_EQ(recs[40][4], other(40) + bases(41) + "," + bases(40));
    // No INFO DP in S1's record: its sample's DP stands in; S2 has no record
    // there; a FORMAT value with '%' passes unchanged.
    ASSERT_TRUE(recs.count(60));
    EXPECT_NE(recs[60][7].find("DP=20"), std::string::npos) << recs[60][7];
    EXPECT_EQ(value(recs[60], 9, "XT"), "a%sb");
    EXPECT_EQ(value(recs[60], 10, "GT"), "./.");
    // S2's PL at 80 does not fit its alleles: no data, with a warning.
    ASSERT_TRUE(recs.count(80));
    EXPECT_EQ(value(recs[80], 9, "GT"), "0/1");
    EXPECT_EQ(value(recs[80], 10, "GT"), "./.");
    // Three alleles in a diploid need 6 PL values, and S2's record at 80 gives 4.
    EXPECT_NE(err.find("PL has 4 values where 6 are expected"), std::string::npos) << err;
    // Nothing else: reference blocks alone are not written in variant mode.
    EXPECT_EQ(recs.size(), 6u);
    // The header keeps the inputs' FORMAT lines but no gVCF lines.
    const std::string header = testutil::capture("bgzip -dc " + dir.file("out.vcf.gz") + " | grep '^#'");
    EXPECT_NE(header.find("##FORMAT=<ID=XT"), std::string::npos);
    EXPECT_EQ(header.find("GVCFBlock"), std::string::npos);
    EXPECT_EQ(header.find("##INFO=<ID=END"), std::string::npos);
    EXPECT_NE(header.find("\tS1\tS2"), std::string::npos);
    // Reading the whole file with bcftools view checks that the output parses.
    EXPECT_EQ(testutil::run("bcftools view " + dir.file("out.vcf.gz") + " >/dev/null 2>&1"), 0);
}

// A symbolic ALT this system does not know takes no part in the call; the
// record is named in a warning rather than dropped silently.
TEST_F(ZIVAveverSmall, UnknownSymbolicAltIsNamedInAWarning)
{
    NEED_TOOLS();
    twoSamples();
    // S2 is swapped for a sample with a <CNV> at 50, while S1 from twoSamples stays the first
    // input.
    s2 = gvcf("s3.g.vcf", "S2",
              {block(1, 49), variant(50, bases(50), "<CNV>", "0/1:9,9,0:18:99:300,0,300,400,400,800"), block(51, 300)});
    std::string err;
    run({dir.file("out.vcf.gz")}, &err);
    EXPECT_NE(err.find("Warning: ZIVAvever: " + s2 + " at chrT:50 (<CNV>): a symbolic ALT allele"), std::string::npos)
        << err;
}

TEST_F(ZIVAveverSmall, ReferenceOnlySitesUnderAllAndConfident)
{
    NEED_TOOLS();
    twoSamples();
    for (const char* mode : {"ALL", "confident"}) {
        const std::string out = dir.file(std::string(mode) + ".vcf.gz");
        // The interval covers the all-zero-PL blocks from 100 to 120 of both samples, plus
        // flanking positions from blocks with PL 0,40,400.
        testutil::SpawnResult r = drive({"-r", ref, "--interval", "chrT:98-122", "--algo", "ZIVAvever", "--emit_mode",
                                         mode, "-v", s1, "-v", s2, out});
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<int, std::vector<std::string>> recs;
        for (const std::string& l : body(out)) recs[atoi(fields(l)[1].c_str())] = fields(l);
        if (std::string(mode) == "ALL") {
            ASSERT_EQ(recs.size(), 25u);  // every position, 98 to 122
            EXPECT_EQ(recs[105][5], "."); // all PLs 0: no quality
            EXPECT_NE(recs[98][5], ".");
        } else {
            // Confident mode drops positions with no quality but keeps the confident flank at 98.
            EXPECT_EQ(recs.count(105), 0u);
            EXPECT_EQ(recs.count(98), 1u);
        }
    }
}

TEST_F(ZIVAveverSmall, OptionAndInputErrors)
{
    NEED_TOOLS();
    twoSamples();
    const std::string out = dir.file("x.vcf.gz");
    // Only header lines, without the NON_REF and block lines that kHeader carries.
    const std::string notGvcf = dir.write("plain.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chrT,length=300>\n"
                                                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS9\n");
    ASSERT_EQ(testutil::run("bgzip -f " + notGvcf + " && tabix -f -p vcf " + notGvcf + ".gz"), 0);
    // Same sample name S1 as s1, for the duplicate-name cases.
    const std::string sameName = gvcf("s1b.g.vcf", "S1", {block(1, 300)});
    // A gVCF without sample columns, and one whose block runs into the
    // blocks after it.
    std::string sites = std::string(kHeader) + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    sites += "chrT\t1\t.\t" + bases(1) + "\t<NON_REF>\t.\t.\tEND=300\n";
    const std::string noSamples = dir.write("nosamples.g.vcf", sites);
    ASSERT_EQ(testutil::run("bgzip -f " + noSamples + " && tabix -f -p vcf " + noSamples + ".gz"), 0);
    const std::string overlap = gvcf("overlap.g.vcf", "S3", {block(1, 150), block(100, 300)});
    // A sample group's name is its output's path: neither an input gVCF nor
    // the group file itself may be one.
    const std::string splitOverInput = dir.write("split.txt", s1 + "\tS1\nG2\tS2\n");
    const std::string splitOverItself = dir.file("self.txt");
    dir.write("self.txt", "G1\tS1\n" + splitOverItself + "\tS2\n");
    // Kept to show afterwards that no failing case wrote over s1, including those that name it as
    // output.
    const std::string s1Before = testutil::slurp(s1);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-r", ref, "--algo", "ZIVAvever", out}, "ZIVAvever: missing input vcf files"},
        {{"--algo", "ZIVAvever", "--merge", out}, "ZIVAvever: no partial files for merge"},
        {{"-r", ref, "--algo", "ZIVAvever", "--merge", out, s1}, "--merge must not have input reference"},
        {{"-r", ref, "--algo", "ZIVAvever", "--bogus", "-v", s1, out}, "ZIVAvever: unknown option"},
        {{"-r", ref, "--algo", "ZIVAvever", "--emit_mode", "gvcf", "-v", s1, out}, "ZIVAvever: unknown emit mode gvcf"},
        {{"-r", ref, "--algo", "ZIVAvever", "--genotype_model", "x", "-v", s1, out}, "unknown genotype model x"},
        {{"-r", ref, "--algo", "ZIVAvever", "--max_alt_alleles", "-1", "-v", s1, out}, "invalid max_alt_alleles -1"},
        {{"-r", ref, "--algo", "ZIVAvever", "--snp_heterozygosity", "abc", "-v", s1, out},
         "invalid snp_heterozygosity abc"},
        {{"-r", ref, "--algo", "ZIVAvever", "--call_conf", "nan", "-v", s1, out}, "invalid call_conf nan"},
        {{"-r", ref, "--algo", "ZIVAvever", "--call_conf", "1e999", "-v", s1, out}, "invalid call_conf 1e999"},
        {{"--algo", "ZIVAvever", "-v", s1, out}, "ZIVAvever: Missing reference"},
        {{"-r", ref, "--algo", "ZIVAvever", s1, s1}, "ZIVAvever: Output file " + s1 + " is also an input: " + s1},
        {{"-r", ref, "--algo", "ZIVAvever", "-v", s1, "-v", notGvcf + ".gz", out}, "is not a gvcf file"},
        {{"-r", ref, "--algo", "ZIVAvever", "-v", s1, "-v", sameName, out}, "ZIVAvever: Duplicate sample names"},
        {{"-r", ref, "--algo", "ZIVAvever", "-v", s1, "-v", noSamples + ".gz", out},
         "Input file " + noSamples + ".gz has no sample columns"},
        {{"-r", ref, "--algo", "ZIVAvever", "-v", s1, "-v", overlap, out},
         overlap + ", record at chrT:100: it starts inside the reference block that ends at 150"},
        {{"-r", ref, "--algo", "ZIVAvever", "--split_by_sample", splitOverInput, "-v", s1, "-v", s2, out},
         "ZIVAvever: Output file " + s1 + " is also an input"},
        {{"-r", ref, "--algo", "ZIVAvever", "--split_by_sample", splitOverItself, "-v", s1, "-v", s2, out},
         "ZIVAvever: Output file " + splitOverItself + " is also an input"},
    };
    // Each case must exit non-zero and its message must appear as a substring of stderr, so any
    // paths in it must match exactly.
    for (const Case& c : cases) {
        testutil::SpawnResult r = drive(c.args);
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    }
    EXPECT_EQ(testutil::slurp(s1), s1Before);
    // Both columns of a duplicated name are named; uniquify_samples renames.
    testutil::SpawnResult dup = drive({"-r", ref, "--algo", "ZIVAvever", "-v", s1, "-v", sameName, out});
    EXPECT_NE(dup.err.find("sample name S1 in " + s1 + " is a duplicate"), std::string::npos) << dup.err;
    EXPECT_NE(dup.err.find("sample name S1 in " + sameName + " is a duplicate"), std::string::npos) << dup.err;
    testutil::SpawnResult uniq =
        drive({"-r", ref, "--algo", "ZIVAvever", "--uniquify_samples", "-v", s1, "-v", sameName, out});
    ASSERT_EQ(uniq.status, 0) << uniq.err;
    EXPECT_NE(testutil::capture("bgzip -dc " + out + " | grep '^#CHROM'").find("\tS1\tS1:1"), std::string::npos);
    // The same input twice is a warning, and then its names collide.
    testutil::SpawnResult twice = drive({"-r", ref, "--algo", "ZIVAvever", "-v", s1, out, s1});
    EXPECT_NE(twice.err.find("Warning: ZIVAvever: input file " + s1 + " specified more than once"), std::string::npos);
    EXPECT_NE(twice.err.find("Duplicate sample names"), std::string::npos);
}

TEST_F(ZIVAveverSmall, InputListOnStandardInputAndHelp)
{
    NEED_TOOLS();
    twoSamples();
    const std::string out = dir.file("stdin.vcf.gz");
    // printf sends s1 and s2 with blank lines between them and a CRLF ending. The '-' after the
    // output reads the input list from standard input, and the run must still succeed.
    const std::string cmd = "printf '%s\\n\\n%s\\r\\n\\n' " + s1 + " " + s2 + " | " + RAVELITH_DRIVER + " -r " + ref +
                            " --algo ZIVAvever " + out + " - 2>" + dir.file("err.txt");
    ASSERT_EQ(testutil::run(cmd), 0) << testutil::slurp(dir.file("err.txt"));
    EXPECT_NE(testutil::capture("bgzip -dc " + out + " | grep '^#CHROM'").find("\tS1\tS2"), std::string::npos);
    EXPECT_EQ(body(out).size(), 6u);
    // A list of blank lines only leaves no inputs.
    const std::string empty =
        std::string("printf '\\n\\n' | ") + RAVELITH_DRIVER + " -r " + ref + " --algo ZIVAvever " + out + " - 2>&1";
    int status = 0;
    const std::string msg = testutil::capture(empty, &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(msg.find("missing input vcf files"), std::string::npos) << msg;

    // Help is printed on stderr, and the hidden options must not appear in it.
    testutil::SpawnResult help = drive({"-h", "--algo", "ZIVAvever"});
    EXPECT_NE(help.err.find("--max_alt_alleles"), std::string::npos) << help.err;
    EXPECT_NE(help.err.find("-v, --vcf"), std::string::npos) << help.err;
    for (const char* hidden : {"--merge", "--uniquify_samples", "--split_by_sample", "heterozygosity"})
        EXPECT_EQ(help.err.find(hidden), std::string::npos) << hidden;
}

TEST_F(ZIVAveverSmall, ManyInputsOpenedInParallel)
{
    NEED_TOOLS();
    // 101 single-sample inputs: every third is heterozygous at 50.
    std::vector<std::string> paths;
    for (int k = 0; k < 101; ++k) {
        const std::string name = "M" + std::to_string(k);
        if (k % 3 == 0)
            paths.push_back(
                gvcf(name + ".g.vcf", name,
                     {block(1, 49), variant(50, bases(50), other(50), "0/1:9,9,0:18:99:300,0,300,400,400,800"),
                      block(51, 300)}));
        else
            paths.push_back(gvcf(name + ".g.vcf", name, {block(1, 300)}));
    }
    // With 100 inputs none of the preparation messages appear; with 101 all three appear, in
    // order.
    for (size_t n : {(size_t)100, (size_t)101}) {
        std::vector<std::string> a{"-t", "3", "-r", ref, "--algo", "ZIVAvever"};
        for (size_t k = 0; k < n; ++k) {
            a.push_back("-v");
            a.push_back(paths[k]);
        }
        const std::string out = dir.file("many" + std::to_string(n) + ".vcf.gz");
        a.push_back(out);
        testutil::SpawnResult r = drive(a);
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t prep = r.err.find("Preparing input files\n"), merge = r.err.find("Merging input headers\n"),
                     ready = r.err.find("Input files ready\n");
        if (n == 100) {
            EXPECT_EQ(prep, std::string::npos);
            EXPECT_EQ(ready, std::string::npos);
        } else {
            ASSERT_NE(prep, std::string::npos) << r.err;
            EXPECT_LT(prep, merge);
            EXPECT_LT(merge, ready);
            EXPECT_NE(ready, std::string::npos);
        }
        const std::vector<std::string> recs = body(out);
        ASSERT_EQ(recs.size(), 1u);
        const std::vector<std::string> f = fields(recs[0]);
        // Nine fixed columns plus one per sample.
        ASSERT_EQ(f.size(), 9 + n);
        EXPECT_EQ(f[1], "50");
        // Columns in input order, each sample with its own genotype.
        for (size_t k = 0; k < n; ++k) EXPECT_EQ(fields(f[9 + k], ':')[0], k % 3 == 0 ? "0/1" : "0/0") << "M" << k;
        const std::string names = testutil::capture("bgzip -dc " + out + " | grep '^#CHROM'");
        // Header names follow the input order, ending with M(n-1).
        EXPECT_NE(names.find("\tM0\tM1\tM2\t"), std::string::npos);
        EXPECT_NE(names.find("\tM" + std::to_string(n - 1) + "\n"), std::string::npos);
    }
}

} // namespace
