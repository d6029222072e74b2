// Zuvurerove's settings and helpers: the option checks (through the driver
// on a tiny fixture), derived values, the base likelihood rows, the dbgloc
// list and DNAfocus's homopolymer error clipping.
#include "algo/vcall/zuvurerove.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "algo/assembler/haplotype.h"
#include "algo/assembler/multi_kmer_assembler.h"
#include "algo/assembler/realigned_read.h"
#include "algo/assembler/smith_waterman.h"
#include "algo/hapcall/somatic_assembly.h"
#include "readdata/bam/bam_record.h"
#include "support/test_util.h"

namespace {

TEST(Zuvurerove, DerivedMaxAltAlleles)
{
    // The expected counts fall as ploidy rises: 999999 for ploidy 1, 1412 for 2, 179 for 3 and 67
    // for 4, and ploidy 64 still gives a positive 4.
    EXPECT_EQ(Zuvurerove::deriveMaxAltAlleles(1), 999999);
    EXPECT_EQ(Zuvurerove::deriveMaxAltAlleles(2), 1412);
    EXPECT_EQ(Zuvurerove::deriveMaxAltAlleles(3), 179);
    EXPECT_EQ(Zuvurerove::deriveMaxAltAlleles(4), 67);
    EXPECT_EQ(Zuvurerove::deriveMaxAltAlleles(64), 4); // large ploidies do not overflow
}

TEST(Zuvurerove, KmerSizeLists)
{
    // Each case gives a text, whether parseKmerSizes accepts it, and the list expected afterwards.
    struct Case {
        const char* text;
        bool ok;
        std::vector<int32_t> sizes;
    } cases[] = {
        {"+35", true, {10, 25, 35}},   {"0x10", true, {16}},  {"10,", true, {10}},
        {"10,,25", true, {10, 0, 25}}, {"10,abc", false, {}}, {"12x", false, {}},
    };
    for (const Case& c : cases) {
        // Every case starts from the same list {10, 25}, so a "+" text is seen to append to it
        // (giving {10, 25, 35}) while a plain text replaces it.
        std::vector<int32_t> sizes{10, 25};
        // "0x10" is accepted as hex and gives 16, a trailing comma adds nothing, and an empty
        // field between commas becomes 0; "10,abc" and "12x" are rejected.
        EXPECT_EQ(Zuvurerove::parseKmerSizes(c.text, sizes), c.ok) << c.text;
        if (c.ok) {
            // The list is compared only on success, so this test does not show what a rejected
            // text leaves in it.
            EXPECT_EQ(sizes, c.sizes) << c.text;
        }
    }
}

TEST(Zuvurerove, PhmmParamText)
{
    std::map<std::string, double> m;
    // A repeated key keeps the last value, so "a" ends at 3 and the map holds two entries.
    EXPECT_TRUE(Zuvurerove::parsePhmmParam("a=1,b=2.5,a=3", m));
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m["a"], 3.0);
    EXPECT_EQ(m["b"], 2.5);
    // Each of these is rejected: an empty value, trailing junk after a number, a missing '=', an
    // empty field between commas, and an empty key.
    for (const char* bad : {"a=", "a=1x", "a", "a=1,,b=2", "=1x"}) {
        std::map<std::string, double> n;
        EXPECT_FALSE(Zuvurerove::parsePhmmParam(bad, n)) << bad;
    }
}

TEST(Zuvurerove, DebugLocations)
{
    // The unreadable "chr2:1-x" entry is dropped and the rest kept, and the "#3" suffix sets the
    // debug bits for the whole list.
    Zuvurerove::parseDebugLocations("chr1:100-200,chr2:1-x#3");
    // debugRegions is static state shared by every caller, and each parseDebugLocations call
    // replaces what the last one set.
    ASSERT_EQ(Zuvurerove::debugRegions.locations.size(), 1u);
    EXPECT_EQ(Zuvurerove::debugRegions.bits, 3);
    // A query starting at 199 overlaps chr1:100-200 but one starting at 200 does not, so the
    // region's end works as an exclusive bound on the query's start.
    EXPECT_EQ(Zuvurerove::regionDebugLevel("chr1", 199, 300), 3);
    EXPECT_EQ(Zuvurerove::regionDebugLevel("chr1", 200, 300), 0);
    EXPECT_EQ(Zuvurerove::regionDebugLevel("chr2", 0, 300), 0);
    // A bare contig name covers the whole contig, and with no "#" suffix the bits default to 1.
    Zuvurerove::parseDebugLocations("chr2");
    ASSERT_EQ(Zuvurerove::debugRegions.locations.size(), 1u);
    EXPECT_EQ(Zuvurerove::debugRegions.bits, 1);
    EXPECT_EQ(Zuvurerove::regionDebugLevel("chr2", 5000000, 5000001), 1);
    // "*" matches any contig, here chrX, which no region names.
    Zuvurerove::parseDebugLocations("*#6");
    EXPECT_EQ(Zuvurerove::regionDebugLevel("chrX", 1, 2), 6);
    // An empty spec clears the list, so every query returns 0 again.
    Zuvurerove::parseDebugLocations("");
    EXPECT_EQ(Zuvurerove::regionDebugLevel("chrX", 1, 2), 0);
}

TEST(Zuvurerove, PloidyLikelihoodRows)
{
    PloidyLikelihoodTable t;
    // Rows are indexed by base quality; at quality 30 the error rate e is 10^-3.
    t.build(2);
    const double e = std::pow(10.0, -3.0);
    EXPECT_NEAR(t.row(30)[0], std::log10(1 - e), 1e-12);
    // Column 0 is log10(1-e), both copies matching the base. Column 1 is the heterozygous mix:
    // half of (1-e) plus half of e/3, i.e. (1-e)/2 + e/6. Column 2 is log10(e/3), about -3.477 at
    // quality 30.
    EXPECT_NEAR(t.row(30)[1], std::log10((1 - e) / 2 + e / 6), 1e-6);
    EXPECT_NEAR(t.row(30)[2], -3.0 - std::log10(3.0), 1e-12);
    // At quality 0, e is 1, so 1-e is 0 and its log10 is minus infinity.
    EXPECT_TRUE(std::isinf(t.row(0)[0]));
    EXPECT_DOUBLE_EQ(t.row(256)[0], -1.3733814532412263e-05);
    EXPECT_DOUBLE_EQ(t.row(256)[2], -4.5);
    // A diploid table's second half, starting at row 257, returns the same row pointer as the
    // first half.
    EXPECT_EQ(t.row(257 + 30), t.row(30));
    // A haploid sample gets diploid rows in the second half.
    PloidyLikelihoodTable h;
    // For ploidy 1, column 1 already holds the all-mismatch value log10(e/3); rows from 257 on
    // match the diploid table's columns 1 and 2.
    h.build(1);
    EXPECT_NEAR(h.row(30)[1], -3.0 - std::log10(3.0), 1e-12);
    EXPECT_NEAR(h.row(257 + 30)[1], t.row(30)[1], 1e-12);
    EXPECT_NEAR(h.row(257 + 30)[2], t.row(30)[2], 1e-12);
}

TEST(Zuvurerove, MetricsPrintFourHistograms)
{
    AssemblyMetrics m;
    m.hist_org_hcnt[128] = 2;
    m.hist_unmatched_read_ratio[25] = 1;
    const std::string s = m.format();
    const std::vector<std::string> lines = testutil::lines(s);
    // format writes four histograms of three lines each: a name line, a tab-separated line of bins
    // and a tot_cnt line.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0], "hist_org_hcnt : ");
    // Setting bin 128 of hist_org_hcnt gives a bin line that splits into 129 fields.
    EXPECT_EQ(testutil::split(lines[1], '\t').size(), 129u);
    EXPECT_EQ(lines[2], "tot_cnt=2");
    EXPECT_EQ(lines[5], "tot_cnt=1");
    EXPECT_EQ(lines[11], "tot_cnt=0");
}

// The multi-k-mer assembler as each kind of caller sets it up: the germline
// callers from their options, the region's depth and variant types, the
// somatic callers from their fixed row.
TEST(Zuvurerove, MultiKmerSettingsReachTheAssembler)
{
    ZuvureroveParam P;
    // The k-mer list is deliberately unsorted. Both minKmerSize and maxKmerSize still come out as
    // 10 below.
    P.kmer_sizes = {25, 10, 40};
    P.min_base_qual_asm = 6;
    P.prune_factor = 3;
    P.kmer_estimate.init(10, 3, 0.25, 1e-4, 80);
    struct Case {
        bool clean, coalign;
        int32_t varTypes, depth, dcov;
        int minDp;
        double threshold;
    };
    const Case cases[] = {
        {false, false, 3, 36, 1000, 36, 0.0},
        // Cleaning only at inactive loci; breakends realign dangling paths.
        {true, true, 11, 5000, 1000, 1000, 90.0},
        // The depth of the re-estimate is capped by expect_dcov_MK.
        {false, false, 3, 36, 2, 2, 0.0},
    };
    for (const Case& c : cases) {
        // The trace tag is depth times ten plus varTypes, e.g. 36*10+3 = 363 for the first case.
        SCOPED_TRACE(c.depth * 10 + c.varTypes);
        P.clean_nocall_base = c.clean;
        P.coalign_hap = c.coalign;
        P.expect_dcov_MK = c.dcov;
        MultiKmerAssembler a;
        a.debugLevel = 4;
        // The -1 presets show that setUpMultiKmer overwrites these fields rather than leaving them
        // as they were, as must the preset debugLevel of 4, which comes back as 0.
        a.haplotypeSelectLimit = a.maxNonPathVertexNum = a.minDp = -1;
        Zuvurerove::setUpMultiKmer(a, P, c.depth, c.varTypes);
        EXPECT_EQ(a.debugLevel, 0);
        EXPECT_EQ(a.minBaseQual, 6);
        // prune_factor is 3, yet the assembler holds 2 right after setUp.
        EXPECT_EQ(a.pruneFactor, 2); // the caller's own once the reads are in
        EXPECT_EQ(a.maxPruneFactor, 15);
        EXPECT_EQ(a.minKmerSize, 10);
        EXPECT_EQ(a.maxKmerSize, 10);
        EXPECT_EQ(a.longIndelLength, 100);
        EXPECT_EQ(a.haplotypeSelectLimit, 16);
        EXPECT_EQ(a.maxNonPathVertexNum, 100000);
        // minDp is the smaller of the region depth and expect_dcov_MK: 36 for (36, 1000), 1000 for
        // (5000, 1000) and 2 for (36, 2).
        EXPECT_EQ(a.minDp, c.minDp);
        EXPECT_EQ(a.estimate.minDepth, P.kmer_estimate.minDepth);
        EXPECT_EQ(a.estimate.pvalue, 1e-4);
        EXPECT_EQ(a.estimate.af, 0.25);
        // The clean threshold is 90 when clean_nocall_base is on and 0 otherwise.
        EXPECT_EQ(a.cleanThreshold, c.threshold);
        EXPECT_EQ(a.cleanNocallBase, c.clean);
        // Only the varTypes bit 8 turns on realignment of dangling paths: 11 has it, 3 does not.
        EXPECT_EQ(a.realignDanglingHaps, (c.varTypes & 8) != 0);
        EXPECT_EQ(a.coalignHap, c.coalign);
    }

    // The somatic callers: many haplotypes from small graphs, always
    // co-aligned, and the default estimate block with a depth of 10, so
    // that no re-estimate runs.
    SomaticAssemblySettings s;
    s.minBaseQual = 12;
    s.multiKmerPruneFactor = 4;
    MultiKmerAssembler a;
    // The non-default minDp and cleanThreshold presets show the somatic setup replacing them with
    // 10 and 0.
    a.minDp = 500;
    a.cleanThreshold = 90.0;
    // The assembler still has its default debugLevel of 4 here. Only the germline setup is shown
    // clearing it.
    setUpSomaticMultiKmer(a, s, 10, 4);
    EXPECT_EQ(a.debugLevel, 4);
    EXPECT_EQ(a.minBaseQual, 12);
    EXPECT_EQ(a.pruneFactor, 4);
    EXPECT_EQ(a.maxPruneFactor, 15);
    EXPECT_EQ(a.minKmerSize, 10);
    EXPECT_EQ(a.maxKmerSize, 10);
    EXPECT_EQ(a.longIndelLength, 100);
    EXPECT_EQ(a.haplotypeSelectLimit, 128);
    EXPECT_EQ(a.maxNonPathVertexNum, 500);
    EXPECT_EQ(a.minDp, 10);
    EXPECT_EQ(a.estimate.minDepth, 200);
    // Because minDp (10) stays below the estimate's minDepth (200), no re-estimate of the k-mer
    // size runs.
    EXPECT_LT(a.minDp, a.estimate.minDepth);
    EXPECT_EQ(a.cleanThreshold, 0.0);
    EXPECT_FALSE(a.cleanNocallBase);
    EXPECT_FALSE(a.realignDanglingHaps);
    EXPECT_TRUE(a.coalignHap);
}

// ---------------------------------------------------------------------------
// Options through the driver.

class ZuvureroveOptions : public ::testing::Test {
protected:
    // The fixture is built once for the whole suite. ok_ records whether samtools built the
    // indexed BAM, and each test that needs it asserts ok_ first.
    static void SetUpTestSuite()
    {
        dir_ = new testutil::TempDir("zuv_opts");
        std::string seq;
        // A fixed-seed linear congruential generator picks each base from bits 16 and 17, so every
        // run writes the same 3000-base reference.
        unsigned x = 7;
        for (int i = 0; i < 3000; ++i) {
            x = x * 1103515245u + 12345u;
            seq += "ACGT"[(x >> 16) & 3];
        }
        testutil::writeFile(dir_->file("ref.fa"), ">chr1\n" + seq + "\n");
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:3000\n@RG\tID:a\tSM:S1\n@RG\tID:b\tSM:S2\n";
        // Forty 100-base reads start at 0-based 100, 150, …, 2050 (SAM positions are one more), so
        // the last ends at 2150, inside the contig. The reads alternate between read groups b (S2)
        // and a (S1), giving a two-sample BAM.
        for (int i = 0; i < 40; ++i) {
            const int pos = 100 + i * 50;
            sam += "r" + std::to_string(i) + "\t0\tchr1\t" + std::to_string(pos + 1) + "\t60\t100M\t*\t0\t0\t" +
                   seq.substr((size_t)pos, 100) + "\t" + std::string(100, 'I') + "\tRG:Z:" + (i % 2 ? "a" : "b") + "\n";
        }
        testutil::writeFile(dir_->file("in.sam"), sam);
        // samtools must index the FASTA and the BAM, because the driver reads both by region.
        ok_ =
            testutil::run("samtools faidx " + dir_->file("ref.fa") + " && samtools view -b -o " + dir_->file("in.bam") +
                          " " + dir_->file("in.sam") + " && samtools index " + dir_->file("in.bam")) == 0;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // The reference, BAM and algorithm come first, then the case's own arguments. Callers add the
    // output path themselves.
    testutil::SpawnResult run(const std::vector<std::string>& algoArgs, const char* algo = "Zuvurerove")
    {
        std::vector<std::string> a = {"-r", dir_->file("ref.fa"), "-i", dir_->file("in.bam"), "--algo", algo};
        a.insert(a.end(), algoArgs.begin(), algoArgs.end());
        return testutil::runDriver(a);
    }
    // The reference's bases, without its header line.
    static std::string referenceBases()
    {
        std::string ref;
        for (const std::string& l : testutil::lines(testutil::slurp(dir_->file("ref.fa"))))
            if (l.rfind(">", 0) != 0) ref += l;
        return ref;
    }
    // The records (sample S1, read group a) as an indexed BAM named stem.bam.
    static bool writeBam(const std::string& stem, const std::string& records)
    {
        // This header declares a single read group and sample, unlike the suite's two-sample BAM,
        // so these files make single-sample runs.
        testutil::writeFile(dir_->file(stem + ".sam"),
                            "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:3000\n@RG\tID:a\tSM:S1\n" + records);
        return testutil::run("samtools view -b -o " + dir_->file(stem + ".bam") + " " + dir_->file(stem + ".sam") +
                             " && samtools index " + dir_->file(stem + ".bam")) == 0;
    }
    // This process's environment with dbgloc set to spec.
    static std::vector<std::string> environmentWithDbgloc(const std::string& spec)
    {
        // Any inherited dbgloc entry is dropped before the new one is added, so the child process
        // sees exactly one.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("dbgloc=", 0) != 0) env.emplace_back(*e);
        env.emplace_back("dbgloc=" + spec);
        return env;
    }
    // The TempDir is created in SetUpTestSuite and deleted in TearDownTestSuite, and every test's
    // files live under it.
    static testutil::TempDir* dir_;
    static bool ok_;
};

testutil::TempDir* ZuvureroveOptions::dir_ = nullptr;
bool ZuvureroveOptions::ok_ = false;

// Each bad option must make the driver exit with status 1 and name the problem on stderr.
TEST_F(ZuvureroveOptions, BadValuesAreOptionErrors)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
    ASSERT_TRUE(ok_);
    const std::string out = dir_->file("out.vcf.gz");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--max_region_size", "0"}, "invalid max_region_size 0"},
        {{"--resample_read_len", "0"}, "invalid resample_read_len 0"},
        {{"--phmm_chunk_size", "0"}, "invalid phmm_chunk_size 0"},
        {{"--kmer_sizes", ""}, "kmer size list"},
        {{"--kmer_sizes", "0"}, "kmer size list 0"},
        {{"--kmer_sizes", "+10,,25"}, "kmer size list 10,,25"},
        {{"--kmer_sizes", "10,abc"}, "kmer size list 10,abc"},
        {{"--min_base_qual", "256"}, "invalid min_base_qual 256"},
        {{"--min_base_qual", "-1"}, "invalid min_base_qual -1"},
        {{"--min_map_qual", "300"}, "invalid min_map_qual 300"},
        {{"--fg_min_base_qual", "-3"}, "invalid fg_min_base_qual -3"},
        {{"--ploidy", "0"}, "invalid ploidy 0"},
        {{"--max_alt_alleles", "-1"}, "invalid max_alt_alleles -1"},
        {{"--call_conf", "abc"}, "invalid call_conf abc"},
        {{"--call_conf", "-5"}, "invalid call_conf -5"},
        {{"--emit_conf", "nan"}, "invalid emit_conf nan"},
        {{"--assemble_mode", "99"}, "invalid assemble_mode 99"},
        {{"--region_extension", "-1000"}, "invalid region_extension -1000"},
        {{"--ploidy", "2x"}, "invalid ploidy 2x"},
        {{"--emit_mode", "fast"}, "unknown emit mode fast"},
        {{"--genotype_model", "x"}, "unknown genotype model x"},
        {{"--pcr_indel_model", "wild"}, "invalid PCR indel model wild"},
        {{"--gq_bands", "5-1"}, "invalid GQ bands 5-1"},
        {{"--phmm_param", "a="}, "invalid phmm_param format a="},
        {{"--phmm_param", "noSuchSetting=1"}, "invalid phmm_param settings noSuchSetting=1"},
        {{"--emit_mode", "gvcf", "--ploidy", "1", "--phasing", "1", "--sample", "S1"},
         "phasing is only support for diploid samples"},
        {{"--emit_mode", "gvcf", "--given", "x.vcf.gz"}, "cannot specify a given vcf in gvcf emit mode"},
        {{"--sample", "S1,S1"}, "invalid sample list"},
        {{"--sample", "S3"}, "invalid sample list"},
        {{"--emit_mode", "GVCF"}, "Only a single sample is allowed in GVCF emit mode"},
        {{"--bogus_option", "1"}, "unknown option"},
        {{}, "missing output file"},
        {{"--merge"}, "--merge must not have input reference or bam files"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The output path is appended to every case but the one that tests its absence.
        if (std::string(c.message) != "missing output file") args.push_back(out);
        const testutil::SpawnResult r = run(args);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    }
    // With --merge and no partial outputs to combine, the driver fails with its own message.
    const testutil::SpawnResult m = testutil::runDriver({"--algo", "Zuvurerove", "--merge", out});
    EXPECT_EQ(m.status, 1);
    EXPECT_NE(m.err.find("no partial files for merge"), std::string::npos) << m.err;
}

TEST_F(ZuvureroveOptions, HelpListsTheDocumentedOptions)
{
    const testutil::SpawnResult r = testutil::runDriver({"-h", "--algo", "Zuvurerove"});
    EXPECT_NE(r.err.find("Usage for Zuvurerove:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--trim_soft_clip"), std::string::npos) << r.err;
    // --max_region_size is accepted (its bad value is reported in the test above) but is left out
    // of the help text.
    EXPECT_EQ(r.err.find("--max_region_size"), std::string::npos) << r.err;
}

// DNAfocus: its own options and the settling of phasing and breakends.
TEST_F(ZuvureroveOptions, FocusOptions)
{
    if (!testutil::haveTool("samtools") || !testutil::haveTool("bcftools")) GTEST_SKIP() << "samtools missing";
    ASSERT_TRUE(ok_);
    const std::string out = dir_->file("focus.vcf.gz");
    const struct {
        std::vector<std::string> args;
        const char* message;
    } bad[] = {
        {{"--var_type", "snp,all"}, "unknown variant type all"},
        {{"--var_type", "sv"}, "unknown variant type sv"},
        {{"--min_base_qual_asm", "300"}, "invalid min_base_qual_asm 300"},
        {{"--filter_chimeric_reads", "1x"}, "invalid filter_chimeric_reads 1x"},
        {{"--ploidy", "3", "--phasing", "1", "--sample", "S1"}, "phasing is only support for diploid samples"},
    };
    // These DNAfocus-only checks run the same way: status 1 and the message on stderr.
    for (const auto& c : bad) {
        std::vector<std::string> args = c.args;
        args.push_back(out);
        const testutil::SpawnResult r = run(args, "DNAfocus");
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    }
    // The header: breakend lines only with bnd; phasing lines in variant
    // mode too (diploid).
    const struct {
        std::vector<std::string> args;
        bool breakends, phased;
    } good[] = {
        {{"--var_type", "SNP,Indel"}, false, true},
        {{"--var_type", "all"}, true, true},
        {{"--var_type", "bnd", "--phasing", "0"}, true, false},
        {{"--var_type", "bnd", "--filter_chimeric_reads", "-1"}, true, true},
        // Any negative value is automatic; a negative trim_str_errors clips
        // nothing.
        {{"--var_type", "bnd", "--filter_chimeric_reads", "-5", "--trim_str_errors", "-1"}, true, true},
        {{"--filter_chimeric_reads", "5", "--trim_str_errors", "-3"}, false, true},
        {{"--ploidy", "3"}, false, false},
    };
    // Each accepted option set must finish with status 0. bcftools then reads the output header to
    // check for breakend and phasing lines.
    for (const auto& c : good) {
        std::vector<std::string> args = c.args;
        args.push_back(out);
        const testutil::SpawnResult r = run(args, "DNAfocus");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string h = testutil::output("bcftools view -h " + out);
        // c.args[1] labels a failing case with its first option's value.
        EXPECT_EQ(h.find("ID=BNDHAP") != std::string::npos, c.breakends) << c.args[1];
        EXPECT_EQ(h.find("ID=SVTYPE") != std::string::npos, c.breakends) << c.args[1];
        EXPECT_EQ(h.find("ID=PGT") != std::string::npos, c.phased) << c.args[1];
    }
    const testutil::SpawnResult help = testutil::runDriver({"-h", "--algo", "DNAfocus"});
    EXPECT_NE(help.err.find("--trim_adaptor"), std::string::npos) << help.err;
    EXPECT_NE(help.err.find("--var_type"), std::string::npos) << help.err;
    // DNAfocus accepts --trim_str_errors in the cases above but does not list it in its help.
    EXPECT_EQ(help.err.find("--trim_str_errors"), std::string::npos) << help.err;
}

// The assembly lines of a dbgloc trace carry the tag of the caller that runs.
TEST_F(ZuvureroveOptions, AssemblyTraceNamesItsCaller)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
    ASSERT_TRUE(ok_);
    // Twenty reads over 1001..1100 of S1, every other one with a SNP at 1051:
    // one active region to assemble.
    const std::string ref = referenceBases();
    // Each read copies 0-based ref[1000, 1100), i.e. 1-based 1001..1100, and each odd read swaps
    // the base at offset 50 (1051) for another.
    std::string sam;
    for (int i = 0; i < 20; ++i) {
        std::string b = ref.substr(1000, 100);
        if (i % 2 != 0) b[50] = b[50] == 'A' ? 'C' : 'A';
        sam += "t" + std::to_string(i) + "\t0\tchr1\t1001\t60\t100M\t*\t0\t0\t" + b + "\t" + std::string(100, 'I') +
               "\tRG:Z:a\n";
    }
    ASSERT_TRUE(writeBam("snp", sam));
    // Level 4 over chr1:1040-1060 covers the SNP, so the assembly trace is written to stderr.
    const std::vector<std::string> env = environmentWithDbgloc("chr1:1040-1060#4");
    // Each pair names the caller to run and the caller whose tag must not appear.
    const char* callers[][2] = {{"Zuvurerove", "DNAfocus"}, {"DNAfocus", "Zuvurerove"}};
    for (const auto& c : callers) {
        const testutil::SpawnResult r = testutil::spawnProgram(
            RAVELITH_DRIVER,
            {"driver", "-r", dir_->file("ref.fa"), "-i", dir_->file("snp.bam"), "--algo", c[0], dir_->file("t.vcf.gz")},
            &env);
        ASSERT_EQ(r.status, 0) << r.err;
        // The active caller's tag must precede the chr1 trace lines, and the other caller's tag
        // must be absent.
        EXPECT_NE(r.err.find(std::string(" ") + c[0] + " INFO :chr1:"), std::string::npos) << c[0] << "\n" << r.err;
        EXPECT_EQ(r.err.find(std::string(" ") + c[1] + " INFO :"), std::string::npos) << c[0] << "\n" << r.err;
    }
}

// The multi-k-mer assembler's options reach it in a real run: 40 reads over
// 1001..1100, every other one with a SNP at 1051, two of them with errors at
// 1031 (quality 12: a confident reference locus, activity value 90 or more)
// and 1071 (quality 40: below 90).  The dbgloc trace shows the depth and
// k-mer size the assembler works with and the haplotypes it found.
TEST_F(ZuvureroveOptions, MultiKmerOptionsReachTheAssembler)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
    ASSERT_TRUE(ok_);
    const std::string ref = referenceBases();
    std::string sam;
    for (int i = 0; i < 40; ++i) {
        std::string b = ref.substr(1000, 100), q(100, 'I');
        if (i % 2 != 0) b[50] = b[50] == 'A' ? 'C' : 'A';
        // Reads 0 and 2 are even, so they carry no SNP. At offsets 30 and 70 (1031 and 1071) their
        // G becomes T and other bases become G, with qualities '-' and 'I'.
        if (i == 0 || i == 2)
            for (auto [at, qual] : {std::pair<int, char>{30, '-'}, {70, 'I'}}) {
                b[(size_t)at] = b[(size_t)at] == 'G' ? 'T' : 'G';
                q[(size_t)at] = qual;
            }
        sam += "m" + std::to_string(i) + "\t0\tchr1\t1001\t60\t100M\t*\t0\t0\t" + b + "\t" + q + "\tRG:Z:a\n";
    }
    ASSERT_TRUE(writeBam("mk", sam));
    const std::vector<std::string> env = environmentWithDbgloc("chr1:1040-1060#4");
    const struct {
        const char* algo;
        std::vector<std::string> args;
        // Each estimate string is matched as the text after the assembler's trace prefix, so any
        // difference in these fields fails the case.
        const char* estimate; // the assembler's trace line, from minDp to minKmerSize
        const char* haplotypes;
        std::vector<const char*> events, noEvents;
    } cases[] = {
        // The region's depth (25, below the estimate's 100): no re-estimate.
        {"Zuvurerove",
         {"--assemble_mode", "8"},
         "minDp=25 af=0.250000 avgReadLen=100 minKmerSize=10 ",
         "haplotype after assembleReads:3",
         {"{chr1:1031-1031/G,chr1:1071-1071/G,}", "{chr1:1051-1051/A,}"},
         {}},
        {"DNAfocus",
         {},
         "minDp=25 af=0.250000 avgReadLen=100 minKmerSize=10 ",
         "haplotype after assembleReads:3",
         {},
         {}},
        // A tolerated missing rate of 0.5 makes a depth of 25 worth a
        // re-estimate: the smallest k-mer size rises.
        {"Zuvurerove",
         {"--assemble_mode", "8", "--kmer_missing_rate", "0.5"},
         "minDp=25 af=0.250000 avgReadLen=100 minKmerSize=60 ",
         "haplotype after assembleReads:3",
         {},
         {}},
        // Thinned to a depth of 2 (all reads start together, so none is
        // left) and the estimate's depth capped by it.
        {"Zuvurerove",
         {"--assemble_mode", "8", "--expect_dcov_MK", "2"},
         "minDp=2 af=0.250000 avgReadLen=0 minKmerSize=10 ",
         "haplotype after assembleReads:1",
         {},
         {}},
        // Only the error at the confident reference locus is cleaned; the
        // SNP and the error at 1071 stay.
        {"Zuvurerove",
         {"--assemble_mode", "8", "--clean_nocall_base", "1"},
         "minDp=25 af=0.250000 avgReadLen=95 minKmerSize=10 ",
         "haplotype after assembleReads:3",
         {"{chr1:1071-1071/G,}", "{chr1:1051-1051/A,}"},
         {"chr1:1031-1031/G"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> a = {"driver", "-r",  dir_->file("ref.fa"), "-i", dir_->file("mk.bam"),
                                      "--algo", c.algo};
        a.insert(a.end(), c.args.begin(), c.args.end());
        a.push_back(dir_->file("mk.vcf.gz"));
        const testutil::SpawnResult r = testutil::spawnProgram(RAVELITH_DRIVER, a, &env);
        // A failing case is labelled by its caller and its last argument.
        const std::string what = std::string(c.algo) + " " + (c.args.empty() ? "" : c.args.back());
        ASSERT_EQ(r.status, 0) << what << "\n" << r.err;
        // The trace line's depth, allele fraction, average read length and smallest k-mer size
        // must match the case exactly.
        EXPECT_NE(r.err.find(std::string("MultiKmerAssembler::runLocalAssembly_ ") + c.estimate), std::string::npos)
            << what << "\n"
            << r.err;
        EXPECT_NE(r.err.find(c.haplotypes), std::string::npos) << what << "\n" << r.err;
        for (const char* e : c.events) EXPECT_NE(r.err.find(e), std::string::npos) << what << " " << e;
        for (const char* e : c.noEvents) EXPECT_EQ(r.err.find(e), std::string::npos) << what << " " << e;
    }
}

// Reads over a reference with a homopolymer of 13 A at 19..31: mismatches of quality above 20 beyond the run shorten the clip.
struct StrFixture {
    // The first part ends in 'A', so with the twelve that follow there are 13 A at 0-based 19..31.
    std::string ref = std::string("CGTACGTTGCACTGCATGCA") + std::string(12, 'A') + "CGTTGCAGTCAGGCTACGTAGCCT";
    std::vector<std::string> bases, quals;
    std::vector<Read> reads;
    std::vector<uint32_t> cigars;
    std::vector<ReadClip> clips;
    // A read of ref[from, to) with the given offsets changed and their
    // qualities.
    void add(int from, int to, bool reverse, const std::vector<std::pair<int, int>>& changes)
    {
        // Qualities are raw values starting at 30, not ASCII-offset characters.
        std::string b = ref.substr((size_t)from, (size_t)(to - from)), q(b.size(), (char)30);
        for (auto [at, qual] : changes) {
            // A changed base becomes G if it was C and C otherwise, so every change is a mismatch
            // against the reference.
            b[(size_t)(at - from)] = b[(size_t)(at - from)] == 'C' ? 'G' : 'C';
            q[(size_t)(at - from)] = (char)qual;
        }
        bases.push_back(b);
        quals.push_back(q);
        // A single match operation over the whole read: its length is shifted left 4 bits above
        // the operation code.
        cigars.push_back((uint32_t)(to - from) << 4 | BAM_CMATCH);
        Read r;
        r.name = reverse ? "rev" : "fwd";
        r.pos = from;
        r.end = (uint32_t)to;
        r.flag = reverse ? BAM_FREVERSE : 0;
        r.len = to - from;
        r.n_cigar = 1;
        reads.push_back(r);
    }
    // The pointers are set only after every add, because push_back can move the stored strings and
    // cigars and leave earlier pointers dangling. Each clip starts as the whole read: offsets
    // 0..len and locations pos..end.
    void finish()
    {
        for (size_t i = 0; i < reads.size(); ++i) {
            reads[i].seq = bases[i].data();
            reads[i].qual = quals[i].data();
            reads[i].cigar = &cigars[i];
            clips.push_back(ReadClip{&reads[i], 0, reads[i].len, (uint32_t)reads[i].pos, reads[i].end});
        }
    }
};

TEST(DNAfocus, ClipsStopAtErrorsBesideHomopolymers)
{
    StrFixture f;
    f.add(10, 50, false, {{36, 35}, {40, 35}, {44, 35}}); // three errors after the run: ends at 36
    f.add(10, 50, false, {{36, 35}, {40, 35}});           // two: kept
    f.add(10, 50, false, {{36, 35}, {40, 35}, {44, 20}}); // the third at quality 20 is no error: kept
    f.add(5, 45, true, {{8, 35}, {12, 35}, {16, 35}});    // reverse, before the run: begins at 16
    f.finish();
    const std::vector<char> ref(f.ref.begin(), f.ref.end());
    std::vector<ReadClip> clips = f.clips;
    // With the arguments 3 and 20, three mismatches of quality above 20 on one side of the run
    // clip the read at the first of them; two do not.
    clipStrErrors(clips, 3, 20, ref, 0, nullptr);
    // The changed reverse clip (start 16) sorts after the forward ones.
    ASSERT_EQ(clips.size(), 4u);
    EXPECT_STREQ(clips[3].read->name, "rev");
    EXPECT_EQ(clips[3].sloc, 16u);
    // The reverse read spans 5..45, so its new start at 16 is offset 16-5 = 11 into the read.
    EXPECT_EQ(clips[3].soff, 11);
    EXPECT_EQ(clips[0].eloc, 36u);
    // The forward read spans 10..50, so its end at 36 is offset 36-10 = 26.
    EXPECT_EQ(clips[0].eoff, 26);
    EXPECT_EQ(clips[1].eloc, 50u);
    EXPECT_EQ(clips[2].eloc, 50u);
    // A variant position next to the first error protects the clip.
    Zuvurerove::VarMap vm;
    // Any entry at position 35, just before the error at 36, is enough to protect the clip.
    vm[35].push_back(Zuvurerove::VarMapEntry{});
    clips = f.clips;
    clipStrErrors(clips, 3, 20, ref, 0, &vm);
    EXPECT_EQ(clips[0].eloc, 50u);
    // Nine equal bases make no run: no change.
    const std::vector<char> plain(ref.begin(), ref.begin() + 28);
    clips = f.clips;
    clipStrErrors(clips, 3, 20, plain, 0, nullptr);
    EXPECT_EQ(clips[0].eloc, 50u);
    EXPECT_EQ(clips[3].sloc, 5u);
}

} // namespace
