// Zuvurerove's settings and helpers: the option checks (through the driver
// on a tiny fixture), derived values, the base likelihood rows, the dbgloc
// list, the uniqueness test of reference confidence, the interval
// chunking of regions, the realignment of reads to their best haplotype and
// the haplotype BAM mapping quality.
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
#include "algo/assembler/realigned_read.h"
#include "algo/assembler/smith_waterman.h"
#include "readdata/bam_record.h"
#include "support/test_util.h"

namespace {

TEST(Zuvurerove, HaplotypeMappingQualityFitsTheField)
{
    const struct {
        double best, second;
        int mapq;
    } cases[] = {
        {-1.0, -2.26, 13},                                 // ten times the gap, rounded
        {-3.0, -3.0, 0},                                   // a tie
        {-1.0, -26.6, 254},                                // 256 would wrap to 0 in the field
        {-1.0, -60.0, 254},        {-1.0, -INFINITY, 254}, // a single finite haplotype
        {-INFINITY, -INFINITY, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(haplotypeMappingQuality(c.best, c.second), c.mapq) << c.best << " " << c.second;
}

// Reads realigned through their most likely haplotype onto the reference.
TEST(Zuvurerove, ReadsAreRealignedToTheirBestHaplotype)
{
    const std::string ref = "GATTACAGGCTTACGATCGATGCATGCCATAGGACTTACCGATGCAAGTCCATG"; // 54 bases
    const int32_t start = 1000;
    std::string snp = ref;
    snp[20] = 'A';
    const std::string ins = ref.substr(0, 30) + "GGGG" + ref.substr(30);
    auto hap = [&](const std::string& b, bool isRef, const char* cigar) {
        GenomeLoc loc;
        loc.start = start;
        loc.stop = start + (int32_t)ref.size();
        loc.contigName = "chr1";
        return new Haplotype(b.data(), b.size(), loc, isRef, 0, Cigar::fromString(cigar));
    };
    Haplotype* h0 = hap(ref, true, "54M");
    Haplotype* h1 = hap(snp, false, "54M");
    Haplotype* h2 = hap(ins, false, "30M4I24M");
    const std::vector<const Haplotype*> haps{h0, h1, h2};
    // Reads: the SNP haplotype's bases 5..34; the same (for a tie); the
    // same again (no finite likelihood); and reference 10..29 followed by
    // the inserted bases (an insertion at the read's end).
    std::vector<std::string> bases = {snp.substr(5, 30), snp.substr(5, 30), snp.substr(5, 30),
                                      ref.substr(10, 20) + "GGGG", snp.substr(5, 30)};
    std::vector<std::string> quals;
    std::vector<Read> reads(bases.size());
    std::vector<ReadClip> clips(bases.size());
    const uint32_t m30 = 30u << 4 | BAM_CMATCH;
    for (size_t i = 0; i < bases.size(); ++i) {
        quals.emplace_back(bases[i].size(), (char)30);
        Read& r = reads[i];
        r.name = "r";
        r.seq = bases[i].data();
        r.qual = quals[i].data();
        r.len = (int32_t)bases[i].size();
        r.pos = start + 5;
        r.end = (uint32_t)(start + 5 + r.len);
        r.cigar = &m30;
        r.n_cigar = 1;
        clips[i] = ReadClip{&r, 0, r.len, (uint32_t)r.pos, r.end};
    }
    const double inf = INFINITY;
    const std::vector<double> L = {
        -9.0,
        -1.0,
        -7.0, // best: the SNP haplotype
        -2.0,
        -2.0,
        -8.0, // tie: the lower index
        -inf,
        -inf,
        -inf, // nothing to choose
        -9.0,
        -8.0,
        -1.0, // the insertion haplotype
        std::numeric_limits<double>::quiet_NaN(),
        -1.0,
        -1.0 // not scored
    };
    std::vector<ReadClip> out(clips);
    realignReadChunk(haps, L, h0, out, 0, (unsigned)out.size(), 16);
    auto realigned = [&](size_t i) {
        return out[i].read != clips[i].read ? static_cast<const RealignedRead*>(out[i].read) : nullptr;
    };
    ASSERT_NE(realigned(0), nullptr);
    EXPECT_EQ(realigned(0)->hapIndex, 1);
    EXPECT_EQ(realigned(0)->pos, start + 5);
    EXPECT_EQ(realigned(0)->getCigarString(), "30M");
    ASSERT_NE(realigned(1), nullptr);
    EXPECT_EQ(realigned(1)->hapIndex, 0);
    EXPECT_EQ(realigned(2), nullptr);
    EXPECT_EQ(realigned(4), nullptr);
    ASSERT_NE(realigned(3), nullptr);
    EXPECT_EQ(realigned(3)->hapIndex, 2);
    EXPECT_EQ(realigned(3)->pos, start + 10);
    EXPECT_EQ(realigned(3)->getCigarString(), "20M4S");
    EXPECT_EQ(out[3].eoff - out[3].soff, 24);
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i].read != clips[i].read) delete out[i].read;
    delete h0;
    delete h1;
    delete h2;
}

// Reads that occur in their haplotype whole are placed where the aligner
// itself places them: at their only occurrence, and by the aligner's own
// choice among several, or when the haplotype is not plain upper-case bases.
TEST(Zuvurerove, ExactReadsAreRealignedWhereTheAlignerPutsThem)
{
    const std::string unit = "GATTACAGGCTTACGATCGATGCAT";                               // 25 bases
    const std::string upper = "CCATAGGACT" + unit + "TTGACCGTAA" + unit + "GCAAGTCCAT"; // unit twice
    std::string lower = upper;
    for (size_t k = 40; k < 60; ++k) lower[k] = (char)std::tolower((unsigned char)lower[k]);
    const int32_t start = 5000;
    const struct {
        const char* what;
        const std::string& hap;
        std::string read;
    } cases[] = {
        {"only occurrence", upper, upper.substr(3, 30)},
        {"twice in the haplotype", upper, unit},
        {"inside a repeat unit", upper, unit.substr(2, 20)},
        {"one mismatch", upper, upper.substr(0, 12) + "A" + upper.substr(13, 17)},
        {"lower-case haplotype", lower, upper.substr(35, 30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GenomeLoc loc;
        loc.start = start;
        loc.stop = start + (int32_t)c.hap.size();
        loc.contigName = "chr1";
        Haplotype h(c.hap.data(), c.hap.size(), loc, true, 0, Cigar::fromString(std::to_string(c.hap.size()) + "M"));
        Cigar swCigar;
        SMITHWATERMAN::SWPairwiseAlignmentResult res(&swCigar);
        SMITHWATERMAN::SWPairwiseAlignment(SMITHWATERMAN::CLIP_OVERHANG)
            .align(res, c.hap.data(), (int)c.hap.size(), c.read.data(), (int)c.read.size(),
                   SMITHWATERMAN::defaultParameters);
        ASSERT_GE(res.refStart, 0);
        const std::string quals(c.read.size(), (char)30);
        const uint32_t m = (uint32_t)c.read.size() << 4 | BAM_CMATCH;
        Read r;
        r.name = "r";
        r.seq = c.read.data();
        r.qual = quals.data();
        r.len = (int32_t)c.read.size();
        r.pos = start;
        r.end = (uint32_t)(start + r.len);
        r.cigar = &m;
        r.n_cigar = 1;
        std::vector<ReadClip> clips{ReadClip{&r, 0, r.len, (uint32_t)r.pos, r.end}};
        std::vector<ReadClip> out(clips);
        realignReadChunk({&h}, {-1.0}, &h, out, 0, 1, 0);
        ASSERT_NE(out[0].read, clips[0].read);
        const RealignedRead* rr = static_cast<const RealignedRead*>(out[0].read);
        EXPECT_EQ(rr->pos, start + res.refStart);
        EXPECT_EQ(rr->getCigarString(), swCigar.toString());
        delete rr;
    }
}

TEST(Zuvurerove, DerivedMaxAltAlleles)
{
    EXPECT_EQ(Zuvurerove::deriveMaxAltAlleles(1), 999999);
    EXPECT_EQ(Zuvurerove::deriveMaxAltAlleles(2), 1412);
    EXPECT_EQ(Zuvurerove::deriveMaxAltAlleles(3), 179);
    EXPECT_EQ(Zuvurerove::deriveMaxAltAlleles(4), 67);
    EXPECT_EQ(Zuvurerove::deriveMaxAltAlleles(64), 4); // large ploidies do not overflow
}

TEST(Zuvurerove, KmerSizeLists)
{
    struct Case {
        const char* text;
        bool ok;
        std::vector<int32_t> sizes;
    } cases[] = {
        {"+35", true, {10, 25, 35}},   {"0x10", true, {16}},  {"10,", true, {10}},
        {"10,,25", true, {10, 0, 25}}, {"10,abc", false, {}}, {"12x", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> sizes{10, 25};
        EXPECT_EQ(Zuvurerove::parseKmerSizes(c.text, sizes), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(sizes, c.sizes) << c.text;
        }
    }
}

TEST(Zuvurerove, PhmmParamText)
{
    std::map<std::string, double> m;
    EXPECT_TRUE(Zuvurerove::parsePhmmParam("a=1,b=2.5,a=3", m));
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m["a"], 3.0);
    EXPECT_EQ(m["b"], 2.5);
    for (const char* bad : {"a=", "a=1x", "a", "a=1,,b=2", "=1x"}) {
        std::map<std::string, double> n;
        EXPECT_FALSE(Zuvurerove::parsePhmmParam(bad, n)) << bad;
    }
}

TEST(Zuvurerove, DebugLocations)
{
    Zuvurerove::parseDebugLocations("chr1:100-200,chr2:1-x#3");
    ASSERT_EQ(Zuvurerove::debugRegions.locations.size(), 1u);
    EXPECT_EQ(Zuvurerove::debugRegions.bits, 3);
    EXPECT_EQ(Zuvurerove::regionDebugLevel("chr1", 199, 300), 3);
    EXPECT_EQ(Zuvurerove::regionDebugLevel("chr1", 200, 300), 0);
    EXPECT_EQ(Zuvurerove::regionDebugLevel("chr2", 0, 300), 0);
    Zuvurerove::parseDebugLocations("chr2");
    ASSERT_EQ(Zuvurerove::debugRegions.locations.size(), 1u);
    EXPECT_EQ(Zuvurerove::debugRegions.bits, 1);
    EXPECT_EQ(Zuvurerove::regionDebugLevel("chr2", 5000000, 5000001), 1);
    Zuvurerove::parseDebugLocations("*#6");
    EXPECT_EQ(Zuvurerove::regionDebugLevel("chrX", 1, 2), 6);
    Zuvurerove::parseDebugLocations("");
    EXPECT_EQ(Zuvurerove::regionDebugLevel("chrX", 1, 2), 0);
}

TEST(Zuvurerove, PloidyLikelihoodRows)
{
    PloidyLikelihoodTable t;
    t.build(2);
    const double e = std::pow(10.0, -3.0);
    EXPECT_NEAR(t.row(30)[0], std::log10(1 - e), 1e-12);
    EXPECT_NEAR(t.row(30)[1], std::log10((1 - e) / 2 + e / 6), 1e-6);
    EXPECT_NEAR(t.row(30)[2], -3.0 - std::log10(3.0), 1e-12);
    EXPECT_TRUE(std::isinf(t.row(0)[0]));
    EXPECT_DOUBLE_EQ(t.row(256)[0], -1.3733814532412263e-05);
    EXPECT_DOUBLE_EQ(t.row(256)[2], -4.5);
    EXPECT_EQ(t.row(257 + 30), t.row(30));
    // A haploid sample gets diploid rows in the second half.
    PloidyLikelihoodTable h;
    h.build(1);
    EXPECT_NEAR(h.row(30)[1], -3.0 - std::log10(3.0), 1e-12);
    EXPECT_NEAR(h.row(257 + 30)[1], t.row(30)[1], 1e-12);
    EXPECT_NEAR(h.row(257 + 30)[2], t.row(30)[2], 1e-12);
}

TEST(Zuvurerove, UniqueBasesOfAReadSuffix)
{
    // A read over unique sequence: every position but the last ten is
    // informative.
    const std::string ref = "ACGTTGCAAGTCCGATAGCTTACGGATCCATGACTGAAGCTTGCATCGA";
    std::string read = ref.substr(5, 30);
    const std::string quals(read.size(), 30);
    std::vector<int32_t> u;
    markUniqueBases(read.data(), quals.data(), 0, (int)read.size(), ref.data(), 5, (int)ref.size(), 30, u);
    ASSERT_EQ(u.size(), 60u);
    for (int k = 0; k < 20; ++k) EXPECT_GE(u[(size_t)k], 0) << k;
    for (int k = 20; k < 30; ++k) EXPECT_EQ(u[(size_t)k], -1) << k;
    // In a homopolymer a shift matches as well: nothing is informative.
    const std::string poly(60, 'A');
    markUniqueBases(poly.data(), quals.data(), 0, 30, poly.data(), 0, 60, 30, u);
    for (int k = 0; k < 30; ++k) EXPECT_EQ(u[(size_t)k], -1) << k;
    // Ten comparable bases or fewer: none.
    markUniqueBases(read.data(), quals.data(), 0, 10, ref.data(), 5, (int)ref.size(), 10, u);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(u[(size_t)k], -1);
    // The suffix sums of mismatch qualities.
    std::string mm = read;
    mm[3] = mm[3] == 'A' ? 'C' : 'A';
    int32_t out[30];
    suffixMismatchQuals(mm.data(), quals.data(), 0, 30, ref.data(), 5, (int)ref.size(), 30, out);
    EXPECT_EQ(out[0], 30);
    EXPECT_EQ(out[3], 30);
    EXPECT_EQ(out[4], 0);
}

TEST(Zuvurerove, RegionsAreChunkedInsideTheIntervals)
{
    static const char* chr1 = "chr1";
    static const char* chr2 = "chr2";
    const Interval ivs[] = {{chr1, 0, 1000}, {chr1, 1200, 2000}, {chr1, 2100, 5000}, {chr2, 0, 100}};
    std::vector<Interval> out;
    splitByIntervals(2, &ivs[2], Interval{chr1, 900, 2800}, 300, out);
    const std::vector<std::pair<Locus, Locus>> want = {{900, 1000},  {1200, 1500}, {1500, 1800}, {1800, 2000},
                                                       {2100, 2400}, {2400, 2700}, {2700, 2800}};
    ASSERT_EQ(out.size(), want.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].start, want[i].first) << i;
        EXPECT_EQ(out[i].end, want[i].second) << i;
    }
    out.clear();
    splitByIntervals(-1, &ivs[2], Interval{chr1, 900, 2800}, 300, out);
    splitByIntervals(3, &ivs[3], Interval{chr1, 0, 50}, 300, out);
    splitByIntervals(2, &ivs[2], Interval{chr1, 5000, 5100}, 300, out);
    EXPECT_TRUE(out.empty());
}

TEST(Zuvurerove, GivenAllelesLoseSharedBases)
{
    struct Case {
        const char* ref;
        std::vector<const char*> alts;
        const char* wantRef;
        std::vector<const char*> wantAlts;
        Locus shift;
    } cases[] = {
        {"ACG", {"ATG"}, "C", {"T"}, 1},
        {"AT", {"A"}, "AT", {"A"}, 0},
        {"A", {"AT", "A"}, "A", {"AT", "A"}, 0},
        {"GCAT", {"GAT"}, "GC", {"G"}, 0}, // a deletion keeps its anchor base
        {"CAAAT", {"CAT", "CAAT"}, "CAA", {"C", "CA"}, 0},
        {"TTCA", {"TTGA", "TTCC"}, "CA", {"GA", "CC"}, 2},
    };
    for (const Case& c : cases) {
        Allele ref(c.ref, (int32_t)strlen(c.ref));
        std::vector<Allele> alts;
        for (const char* a : c.alts) alts.emplace_back(a, (int32_t)strlen(a));
        Locus pos = 100;
        trimGivenAlleles(ref, alts, pos);
        EXPECT_EQ(std::string(ref.bases, (size_t)ref.length), c.wantRef) << c.ref;
        ASSERT_EQ(alts.size(), c.wantAlts.size());
        for (size_t i = 0; i < alts.size(); ++i)
            EXPECT_EQ(std::string(alts[i].bases, (size_t)alts[i].length), c.wantAlts[i]) << c.ref;
        EXPECT_EQ(pos, 100 + c.shift) << c.ref;
    }
}

TEST(Zuvurerove, MetricsPrintFourHistograms)
{
    AssemblyMetrics m;
    m.hist_org_hcnt[128] = 2;
    m.hist_unmatched_read_ratio[25] = 1;
    const std::string s = m.format();
    const std::vector<std::string> lines = testutil::lines(s);
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0], "hist_org_hcnt : ");
    EXPECT_EQ(testutil::split(lines[1], '\t').size(), 129u);
    EXPECT_EQ(lines[2], "tot_cnt=2");
    EXPECT_EQ(lines[5], "tot_cnt=1");
    EXPECT_EQ(lines[11], "tot_cnt=0");
}

// ---------------------------------------------------------------------------
// Options through the driver.

class ZuvureroveOptions : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testutil::TempDir("zuv_opts");
        std::string seq;
        unsigned x = 7;
        for (int i = 0; i < 3000; ++i) {
            x = x * 1103515245u + 12345u;
            seq += "ACGT"[(x >> 16) & 3];
        }
        testutil::writeFile(dir_->file("ref.fa"), ">chr1\n" + seq + "\n");
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:3000\n@RG\tID:a\tSM:S1\n@RG\tID:b\tSM:S2\n";
        for (int i = 0; i < 40; ++i) {
            const int pos = 100 + i * 50;
            sam += "r" + std::to_string(i) + "\t0\tchr1\t" + std::to_string(pos + 1) + "\t60\t100M\t*\t0\t0\t" +
                   seq.substr((size_t)pos, 100) + "\t" + std::string(100, 'I') + "\tRG:Z:" + (i % 2 ? "a" : "b") + "\n";
        }
        testutil::writeFile(dir_->file("in.sam"), sam);
        ok_ =
            testutil::run("samtools faidx " + dir_->file("ref.fa") + " && samtools view -b -o " + dir_->file("in.bam") +
                          " " + dir_->file("in.sam") + " && samtools index " + dir_->file("in.bam")) == 0;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    testutil::SpawnResult run(const std::vector<std::string>& algoArgs, const char* algo = "Zuvurerove")
    {
        std::vector<std::string> a = {"-r", dir_->file("ref.fa"), "-i", dir_->file("in.bam"), "--algo", algo};
        a.insert(a.end(), algoArgs.begin(), algoArgs.end());
        return testutil::runDriver(a);
    }
    static testutil::TempDir* dir_;
    static bool ok_;
};

testutil::TempDir* ZuvureroveOptions::dir_ = nullptr;
bool ZuvureroveOptions::ok_ = false;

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
        if (std::string(c.message) != "missing output file") args.push_back(out);
        const testutil::SpawnResult r = run(args);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    }
    const testutil::SpawnResult m = testutil::runDriver({"--algo", "Zuvurerove", "--merge", out});
    EXPECT_EQ(m.status, 1);
    EXPECT_NE(m.err.find("no partial files for merge"), std::string::npos) << m.err;
}

TEST_F(ZuvureroveOptions, HelpListsTheDocumentedOptions)
{
    const testutil::SpawnResult r = testutil::runDriver({"-h", "--algo", "Zuvurerove"});
    EXPECT_NE(r.err.find("Usage for Zuvurerove:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--trim_soft_clip"), std::string::npos) << r.err;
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
        {{"--filter_chimeric_reads", "-2"}, "invalid filter_chimeric_reads -2"},
        {{"--ploidy", "3", "--phasing", "1", "--sample", "S1"}, "phasing is only support for diploid samples"},
    };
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
        {{"--ploidy", "3"}, false, false},
    };
    for (const auto& c : good) {
        std::vector<std::string> args = c.args;
        args.push_back(out);
        const testutil::SpawnResult r = run(args, "DNAfocus");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string h = testutil::output("bcftools view -h " + out);
        EXPECT_EQ(h.find("ID=BNDHAP") != std::string::npos, c.breakends) << c.args[1];
        EXPECT_EQ(h.find("ID=SVTYPE") != std::string::npos, c.breakends) << c.args[1];
        EXPECT_EQ(h.find("ID=PGT") != std::string::npos, c.phased) << c.args[1];
    }
    const testutil::SpawnResult help = testutil::runDriver({"-h", "--algo", "DNAfocus"});
    EXPECT_NE(help.err.find("--trim_adaptor"), std::string::npos) << help.err;
    EXPECT_NE(help.err.find("--var_type"), std::string::npos) << help.err;
    EXPECT_EQ(help.err.find("--trim_str_errors"), std::string::npos) << help.err;
}

// The assembly lines of a dbgloc trace carry the tag of the caller that runs.
TEST_F(ZuvureroveOptions, AssemblyTraceNamesItsCaller)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
    ASSERT_TRUE(ok_);
    // Twenty reads over 1001..1100 of S1, every other one with a SNP at 1051:
    // one active region to assemble.
    std::string ref;
    for (const std::string& l : testutil::lines(testutil::slurp(dir_->file("ref.fa"))))
        if (l.rfind(">", 0) != 0) ref += l;
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:3000\n@RG\tID:a\tSM:S1\n";
    for (int i = 0; i < 20; ++i) {
        std::string b = ref.substr(1000, 100);
        if (i % 2 != 0) b[50] = b[50] == 'A' ? 'C' : 'A';
        sam += "t" + std::to_string(i) + "\t0\tchr1\t1001\t60\t100M\t*\t0\t0\t" + b + "\t" + std::string(100, 'I') +
               "\tRG:Z:a\n";
    }
    testutil::writeFile(dir_->file("snp.sam"), sam);
    ASSERT_EQ(testutil::run("samtools view -b -o " + dir_->file("snp.bam") + " " + dir_->file("snp.sam") +
                            " && samtools index " + dir_->file("snp.bam")),
              0);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("dbgloc=", 0) != 0) env.emplace_back(*e);
    env.emplace_back("dbgloc=chr1:1040-1060#4");
    const char* callers[][2] = {{"Zuvurerove", "DNAfocus"}, {"DNAfocus", "Zuvurerove"}};
    for (const auto& c : callers) {
        const testutil::SpawnResult r = testutil::spawnProgram(
            RAVELITH_DRIVER,
            {"driver", "-r", dir_->file("ref.fa"), "-i", dir_->file("snp.bam"), "--algo", c[0], dir_->file("t.vcf.gz")},
            &env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(std::string(" ") + c[0] + " INFO :chr1:"), std::string::npos) << c[0] << "\n" << r.err;
        EXPECT_EQ(r.err.find(std::string(" ") + c[1] + " INFO :"), std::string::npos) << c[0] << "\n" << r.err;
    }
}

// Reads over a reference with a homopolymer of 13 A at 19..31: mismatches of quality above 20 beyond the run shorten the clip.
struct StrFixture {
    std::string ref = std::string("CGTACGTTGCACTGCATGCA") + std::string(12, 'A') + "CGTTGCAGTCAGGCTACGTAGCCT";
    std::vector<std::string> bases, quals;
    std::vector<Read> reads;
    std::vector<uint32_t> cigars;
    std::vector<ReadClip> clips;
    // A read of ref[from, to) with the given offsets changed and their
    // qualities.
    void add(int from, int to, bool reverse, const std::vector<std::pair<int, int>>& changes)
    {
        std::string b = ref.substr((size_t)from, (size_t)(to - from)), q(b.size(), (char)30);
        for (auto [at, qual] : changes) {
            b[(size_t)(at - from)] = b[(size_t)(at - from)] == 'C' ? 'G' : 'C';
            q[(size_t)(at - from)] = (char)qual;
        }
        bases.push_back(b);
        quals.push_back(q);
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
    clipStrErrors(clips, 3, 20, ref, 0, nullptr);
    // The changed reverse clip (start 16) sorts after the forward ones.
    ASSERT_EQ(clips.size(), 4u);
    EXPECT_STREQ(clips[3].read->name, "rev");
    EXPECT_EQ(clips[3].sloc, 16u);
    EXPECT_EQ(clips[3].soff, 11);
    EXPECT_EQ(clips[0].eloc, 36u);
    EXPECT_EQ(clips[0].eoff, 26);
    EXPECT_EQ(clips[1].eloc, 50u);
    EXPECT_EQ(clips[2].eloc, 50u);
    // A variant position next to the first error protects the clip.
    Zuvurerove::VarMap vm;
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

TEST(DNAfocus, BreakendHaplotypeFromTheReadsFavouringIt)
{
    // Two reads, three columns (reference, breakend, other); haplotypes
    // 1 and 2 carry the breakend.
    const std::vector<std::vector<int>> lists = {{0}, {1, 2}, {3}};
    const double L[] = {-5, -1, -3, -9,  // read 0
                        -5, -4, -1, -9}; // read 1
    // Read 0 favours the breakend by 1.0, read 1 by only 0.1.
    const double A[] = {-2.0, -1.0, -3.0, //
                        -1.1, -1.0, -3.0};
    EXPECT_EQ(bestAlleleHaplotype(1, 3, 2, 4, lists, L, A), 1);
    // Both count when read 1 favours it clearly too: haplotype 2 sums -4.
    const double B[] = {-2.0, -1.0, -3.0, //
                        -2.0, -1.0, -3.0};
    EXPECT_EQ(bestAlleleHaplotype(1, 3, 2, 4, lists, L, B), 2);
    EXPECT_EQ(bestAlleleHaplotype(1, 3, 2, 4, {{0}, {}, {3}}, L, A), -1);
}

} // namespace
