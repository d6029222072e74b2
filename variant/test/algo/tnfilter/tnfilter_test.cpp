// TNfilter's parts on hand-made records: each hard filter's decision as a
// table, the filters' option checks, the strand table, the result rules,
// the per-record decision, the combination of kinds, the threshold choice
// and the statistics files (written and read back, bad ones refused).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/tnfilter/somatic_clustering.h"
#include "algo/tnfilter/tnfilter.h"
#include "algo/tnfilter/tnfilter_registry.h"
#include "algo/tnfilter/tnfilter_tables.h"
#include "algo/tnfilter/tnfilter_threshold.h"
#include "algo/callbase/variant_getter.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/table_file.h"
#include "support/test_util.h"

namespace {

// One parsed line of a two-sample (TUMOR, NORMAL) VCF.
struct Line {
    explicit Line(const std::string& s) : text(s.begin(), s.end())
    {
        text.push_back('\0');
        header.samples = {"TUMOR", "NORMAL"};
        EXPECT_EQ(event.parse(text.data()), 0) << s;
        getter = std::make_unique<VariantGetter>(event, header, record);
    }
    std::vector<char> text;
    VCFHeader header;
    VCFCache::Event event;
    VCFRecord record;
    std::unique_ptr<VariantGetter> getter;
};

// A record at chr1:100 with the given REF, ALT, INFO and tumor FORMAT.
std::string line(const std::string& ref, const std::string& alt, const std::string& info,
                 const std::string& format = "GT", const std::string& tumor = "0/1")
{
    return "chr1\t100\t.\t" + ref + "\t" + alt + "\t.\t.\t" + info + "\t" + format + "\t" + tumor + "\t0/0";
}

std::unique_ptr<TNFilter> make(const std::string& name, const TNFilterOptions& opts = {})
{
    const TNFilterContext ctx{"TUMOR", "NORMAL", nullptr};
    return std::unique_ptr<TNFilter>(tnFilterRegistry().at(name)->create(opts, ctx, name));
}

std::string show(const std::vector<double>& v)
{
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(int(v[i]));
    return s.empty() ? "-" : s;
}

TEST(TNFilterHardFilters, DecisionsOnHandMadeRecords)
{
    struct Case {
        const char* filter;
        TNFilterOptions opts;
        std::string line;
        const char* expect; // probabilities as 0/1, "-" for no opinion
    };
    const std::vector<Case> cases = {
        // Median base quality: REF first, one per ALT after it.
        {"base_qual", {}, line("A", "C,G", "MBQ=30,15,25"), "1,0"},
        {"base_qual", {}, line("A", "C", "MBQ=30"), "-"},
        {"base_qual", {}, line("A", "C", "DP=3"), "-"},
        {"base_qual", {}, line("A", "C,G", "MBQ=30,15"), "-"}, // too short for two ALTs
        {"base_qual", {{"min_median_base_qual", "10"}}, line("A", "C", "MBQ=30,15"), "0"},
        // Mapping quality: an insertion of at least long_indel_length uses the REF's.
        {"map_qual", {}, line("A", "ACCCCC", "MMQ=20,60"), "1"},
        {"map_qual", {}, line("A", "ACCCC", "MMQ=20,60"), "0"},
        {"map_qual", {}, line("ACCCCC", "A", "MMQ=60,20"), "1"},
        {"map_qual", {}, line("A", "C,<NON_REF>", "MMQ=60,20,10"), "1,0"},
        // Position: -1 is a missing median.
        {"position", {}, line("A", "C,G", "MPOS=0,-1"), "1,0"},
        {"position", {}, line("A", "C", "MPOS=5"), "0"},
        // Fragment length: |ALT - REF| above the limit, for every ALT.
        {"fragment", {}, line("A", "C,G", "MFRL=300,10400,200"), "1,1"},
        {"fragment", {}, line("A", "C", "MFRL=300,10300"), "0"},
        {"fragment", {}, line("A", "C", "MFRL=300"), "-"},
        // Multi-allelic: TLOD values above 5 log10(e); equal does not count.
        {"multiallelic", {}, line("A", "C,G", "TLOD=3.0,2.5"), "1,1"},
        {"multiallelic", {}, line("A", "C,G", "TLOD=3.0,2.0"), "0,0"},
        {"multiallelic", {}, line("A", "C,G", "TLOD=3.0,2.171472409516259"), "0,0"},
        {"clustered_events", {}, line("A", "C", "ECNT=3"), "1"},
        {"clustered_events", {}, line("A", "C", "ECNT=2"), "0"},
        {"duplicate", {{"unique_alt_reads", "3"}}, line("A", "C,G", "AS_UNIQ_ALT_READ_COUNT=2,3"), "1,0"},
        {"duplicate", {}, line("A", "C", "AS_UNIQ_ALT_READ_COUNT=0"), "0"},
        // Strict strand: off by default; on, an ALT missing on one strand.
        {"strict_strand", {}, line("A", "C", "AS_SB_TABLE=10,10|0,5"), "-"},
        {"strict_strand", {{"min_alt_reads_per_strand", "5"}}, line("A", "C", "AS_SB_TABLE=10,10|2,1"), "0"},
        {"strict_strand", {{"min_alt_reads_per_strand", "5"}}, line("A", "C", "AS_SB_TABLE=10,10|0,5"), "1"},
        {"strict_strand",
         {{"min_alt_reads_per_strand", "1"}},
         line("A", "C,G", "AS_SB_TABLE=[9,9]|[3,0]|[2,2]"),
         "1,0"},
        {"strict_strand", {{"min_alt_reads_per_strand", "1"}}, line("A", "C,G", "AS_SB_TABLE=9,9|3,0"), "-"},
        {"strict_strand", {{"min_alt_reads_per_strand", "1"}}, line("A", "<NON_REF>", "AS_SB_TABLE=9,9|0,0"), "-"},
        // N ratio: N count over the tumor's ALT reads.
        {"n_ratio", {{"max_n_ratio", "0.5"}}, line("A", "C", "NCount=3", "GT:AD", "0/1:10,4"), "1"},
        {"n_ratio", {{"max_n_ratio", "0.5"}}, line("A", "C", "NCount=1", "GT:AD", "0/1:10,4"), "0"},
        {"n_ratio", {{"max_n_ratio", "0.5"}}, line("A", "C", "DP=1", "GT:AD", "0/1:10,4"), "-"},
        {"n_ratio", {{"max_n_ratio", "0.5"}}, line("A", "C", "NCount=3", "GT:AD", "0/1:10,0"), "-"},
        {"n_ratio", {}, line("A", "C", "NCount=30", "GT:AD", "0/1:10,4"), "-"},
        {"low_allele_frac", {{"min_tumor_af", "0.1"}}, line("A", "C,G", "DP=1", "GT:AF", "0/1:0.05,0.2"), "1,0"},
        {"low_allele_frac", {}, line("A", "C", "DP=1", "GT:AF", "0/1:0.0"), "0"},
        {"low_allele_frac", {{"min_tumor_af", "0.1"}}, line("A", "C", "DP=1"), "-"},
        {"panel_of_normals", {}, line("A", "C,G", "PON"), "1,1"},
        {"panel_of_normals", {}, line("A", "C", "DP=1"), "-"},
    };
    for (const Case& c : cases) {
        Line l(c.line);
        const auto f = make(c.filter, c.opts);
        EXPECT_EQ(show(f->predict(*l.getter, {}, 0)), c.expect) << c.filter << " on " << c.line;
    }
}

TEST(TNFilterHardFilters, ValuesThatAreNoNumbersAreRefused)
{
    for (const auto& [filter, info] : std::vector<std::pair<const char*, const char*>>{
             {"base_qual", "MBQ=30,x"}, {"clustered_events", "ECNT=3abc"}, {"multiallelic", "TLOD=1e"}}) {
        Line l(line("A", "C", info));
        EXPECT_THROW(make(filter)->predict(*l.getter, {}, 0), InputError) << filter << " " << info;
    }
    Line bad(line("A", "C", "AS_SB_TABLE=1,2|3,z"));
    EXPECT_THROW(make("strict_strand", {{"min_alt_reads_per_strand", "1"}})->predict(*bad.getter, {}, 0), InputError);
}

TEST(TNFilterHardFilters, OptionChecks)
{
    struct Case {
        const char* filter;
        const char* option;
        const char* value;
        const char* message; // empty: accepted
    };
    const std::vector<Case> cases = {
        {"n_ratio", "max_n_ratio", "1.5", "Error: TNfilter: max_n_ratio 1.5 is out of range [0, 1]."},
        {"multiallelic", "max_alt_count", "0", "Error: TNfilter: max_alt_count 0 is not an int >= 1."},
        {"base_qual", "min_median_base_qual", "300",
         "Error: TNfilter: min_median_base_qual 300 is out of range [0, 255]."},
        {"fragment", "max_mfrl_diff", "-1", "Error: TNfilter: max_mfrl_diff -1 is not an int >= 0."},
        // Beyond 32 bits: the limit passed, here within the range.
        {"fragment", "max_mfrl_diff", "99999999999", "Error: TNfilter: invalid max_mfrl_diff value 99999999999"},
        {"fragment", "max_mfrl_diff", "-99999999999", "Error: TNfilter: max_mfrl_diff -2147483648 is not an int >= 0."},
        // Text after the number, or no number, is refused rather than cut.
        {"position", "min_median_pos", "12abc", "Error: TNfilter: invalid min_median_pos value 12abc"},
        {"position", "min_median_pos", "abc", "Error: TNfilter: invalid min_median_pos value abc"},
        {"low_allele_frac", "min_tumor_af", "nan", "Error: TNfilter: invalid min_tumor_af value nan"},
        {"low_allele_frac", "min_tumor_af", "inf", "Error: TNfilter: invalid min_tumor_af value inf"},
        {"orientation", "orientation_priors", "", "Error: TNfilter: invalid orientation_priors value "},
        {"map_qual", "long_indel_length", " 7 ", ""},
        {"duplicate", "unique_alt_reads", "0x10", ""},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            make(c.filter, {{c.option, c.value}});
        } catch (const InvalidArgument& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.message) << c.filter << " " << c.option << " " << c.value;
    }
    // The range check of the values the caller wrote is the filters' own:
    // 0x10 is 16 unique reads.
    Line l(line("A", "C", "AS_UNIQ_ALT_READ_COUNT=15"));
    EXPECT_EQ(show(make("duplicate", {{"unique_alt_reads", "0x10"}})->predict(*l.getter, {}, 0)), "1");
}

TEST(TNFilterShared, StrandTableAndRules)
{
    using G = std::vector<std::vector<int32_t>>;
    EXPECT_EQ(parseStrandTable("3,4|5,6"), (G{{3, 4}, {5, 6}}));
    EXPECT_EQ(parseStrandTable("[3,4]|[5,6]"), (G{{3, 4}, {5, 6}}));
    EXPECT_EQ(parseStrandTable("1,2|3,4|"), (G{{1, 2}, {3, 4}}));
    EXPECT_EQ(parseStrandTable(""), G{});
    // The record parser splits the field at its commas; it is joined back.
    Line l(line("A", "C", "AS_SB_TABLE=1,2|3,4"));
    EXPECT_EQ(strandTableText(*l.getter), "1,2|3,4");

    const double nan = std::nan("");
    EXPECT_EQ(alleleResults("f", {0.9, 0.2, 0.5}, 0.5), (std::vector<std::string>{"f", "SITE", "SITE"}));
    EXPECT_TRUE(siteIfAllAlleles("f", {0.9, 0.2}, 0.5).empty());
    EXPECT_EQ(siteIfAllAlleles("f", {0.9, 0.6}, 0.5), (std::map<std::string, double>{{"f", 1.0}}));
    EXPECT_TRUE(siteIfAllAlleles("f", {0.5}, 0.5).empty());
    EXPECT_TRUE(siteIfAllAlleles("f", {}, 0.5).empty());
    EXPECT_EQ(siteIfFirstAllele("f", {0.8, 0.0}, 0.5), (std::map<std::string, double>{{"f", 0.8}}));
    EXPECT_TRUE(siteIfFirstAllele("f", {0.5, 1.0}, 0.5).empty());
    // A probability that is no number rejects: it never passes a threshold
    // by failing a comparison.
    EXPECT_EQ(alleleResults("f", {nan}, 0.5), std::vector<std::string>{"f"});
    EXPECT_EQ(siteIfFirstAllele("f", {nan}, 0.5), (std::map<std::string, double>{{"f", 1.0}}));
    EXPECT_EQ(clampThreshold(nan), 1e-10);
    EXPECT_EQ(clampThreshold(0), 1e-10);
    EXPECT_EQ(clampThreshold(1), 0.9999999999);
    EXPECT_EQ(clampThreshold(0.3), 0.3);
}

// A filter with fixed probabilities, kind and rules.
class FixedFilter : public TNFilter {
public:
    FixedFilter(const std::string& name, bool perAllele, bool siteAll, int32_t k = kArtifact)
        : TNFilter(name), perAllele(perAllele), siteAll(siteAll), k(k)
    {}
    std::unique_ptr<TNFilter> clone() const override { return std::make_unique<FixedFilter>(*this); }
    std::vector<double> predict(const VariantGetter&, const std::vector<unsigned char>&, Locus) const override
    {
        return {};
    }
    void addHeader(VCFHeader&) const override {}
    std::vector<std::string> alleleFilters(const std::vector<double>& p, double t) const override
    {
        return perAllele ? alleleResults(name(), p, t) : std::vector<std::string>{};
    }
    std::map<std::string, double> siteFilters(const std::vector<double>& p, double t) const override
    {
        return siteAll ? siteIfAllAlleles(name(), p, t) : siteIfFirstAllele(name(), p, t);
    }
    int32_t kind() const override { return k; }
    bool perAllele, siteAll;
    int32_t k;
};

TEST(TNFilterDecision, StatusAndFilterColumn)
{
    FixedFilter strand("strand_bias", true, true), base("base_qual", true, true), mq("map_qual", true, true),
        site("orientation", false, false);
    const Allele C("C", 1), G("G", 1), nonRef = NON_REF_ALLELE;
    struct Case {
        std::vector<Allele> alts;
        std::map<const TNFilter*, std::vector<double>> probs;
        double t;
        const char* status;
        const char* filter;
    };
    const std::vector<Case> cases = {
        {{C}, {{&strand, {0.9}}}, 0.5, "strand_bias", "strand_bias"},
        {{C}, {{&strand, {0.9}}, {&base, {0.9}}}, 0.5, "base_qual,strand_bias", "base_qual;strand_bias"},
        // Each allele rejected by another filter, no site-level rejection: FAIL.
        {{C, G}, {{&strand, {0.9, 0.1}}, {&base, {0.1, 0.9}}}, 0.5, "strand_bias|base_qual", "FAIL"},
        {{C, G}, {{&mq, {0.0, 1.0}}}, 0.5, "SITE|map_qual", "PASS"},
        // A site weight of at most 0.1 never reaches FILTER.
        {{C}, {{&site, {0.08}}}, 0.05, "SITE", "PASS"},
        {{C}, {{&site, {0.9}}}, 0.05, "SITE", "orientation"},
        // A symbolic allele passes, so the site does not FAIL.
        {{C, nonRef}, {{&strand, {0.9, 0.9}}, {&base, {0.1, 0.1}}}, 0.5, "strand_bias|SITE", "strand_bias"},
        {{C}, {{&strand, {0.5}}}, 0.5, "SITE", "PASS"},
        {{C}, {{&strand, {}}}, 0.5, "SITE", "PASS"},
        {{C}, {}, 0.5, "SITE", "PASS"},
        {{}, {}, 0.5, "", "PASS"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const TNFilterDecision d = decideRecord(c.alts, c.probs, c.t);
        std::string filter;
        for (const std::string& f : d.filter) filter += (filter.empty() ? "" : ";") + f;
        EXPECT_EQ(d.status, c.status) << "case " << i;
        EXPECT_EQ(filter, c.filter) << "case " << i;
    }
}

TEST(TNFilterDecision, KindsCombine)
{
    FixedFilter art("a", true, true, TNFilter::kArtifact), art2("b", true, true, TNFilter::kArtifact),
        non("c", true, true, TNFilter::kNonSomatic), weak("d", true, true, TNFilter::kTumorEvidence);
    std::vector<std::vector<double>> kindMax;
    std::vector<double> combined;
    combineProbabilities({{&art, {0.5, 0.1}}, {&art2, {0.3}}, {&non, {0.2, 0.0}}}, 2, kindMax, combined);
    EXPECT_NEAR(combined[0], 0.6, 1e-12);
    EXPECT_NEAR(combined[1], 0.1, 1e-12);
    EXPECT_EQ(kindMax[0], (std::vector<double>{0.5, 0.1}));
    // A vector longer than the ALT alleles is read no further; a NaN counts
    // as certain.
    combineProbabilities({{&weak, {std::nan(""), 0.5, 0.7}}}, 2, kindMax, combined);
    EXPECT_EQ(combined, (std::vector<double>{1.0, 0.5}));
}

TEST(TNFilterThreshold, Strategies)
{
    const std::vector<Contig> contigs = {{"chr1", 0, 1000}, {"chr2", 0, 1000}};
    auto chosen = [&](int32_t strategy, const std::vector<double>& ps, double rate = 0.05) {
        TNFilterThreshold t;
        t.strategy = strategy;
        t.maxFalsePositiveRate = rate;
        t.current = t.constant = 0.1;
        for (size_t i = 0; i < ps.size(); ++i) t.add(i % 2 ? "chr2" : "chr1", uint32_t(i), ps[i]);
        t.compute(contigs);
        return t.current;
    };
    EXPECT_EQ(chosen(kThresholdPrecision, {0.9, 0.01, 0.02}), 0.02);
    EXPECT_EQ(chosen(kThresholdFScore, {0.9, 0.01, 0.02}), 0.02);
    EXPECT_EQ(chosen(kThresholdFScore, {1.0, 1.0}), 1.0);
    EXPECT_EQ(chosen(kThresholdPrecision, {0.5, 0.6}), 0.0);
    EXPECT_EQ(chosen(kThresholdPrecision, {0.01, 0.02}), 1.0);
    EXPECT_EQ(chosen(kThresholdConstant, {0.01, 0.02}), 0.1);
    for (int32_t s : {kThresholdFScore, kThresholdPrecision}) EXPECT_EQ(chosen(s, {}), 0.1);
    // F scores after one, two and three alleles: 1.98/3.07, 3.94/4.07, 4.14/5.07.
    EXPECT_EQ(fScoreThreshold({0.01, 0.02, 0.9}, 1.0), 0.02);
    // A NaN probability counts as an artefact, not as an unsortable value.
    EXPECT_EQ(chosen(kThresholdPrecision, {std::nan(""), 0.01}), 0.01);
}

class TNFilterFiles : public testutil::TempDirTest {};

TEST_F(TNFilterFiles, StatisticsWrittenAndInputStatsRead)
{
    FixedFilter a("base_qual", true, true), b("strand_bias", true, true), quiet("position", true, true);
    TNFilterStats s, other;
    // Allele 0 passes (0.05 <= 0.3), allele 1 is filtered by base_qual.
    s.add({{&a, {0.0, 0.9}}, {&b, {0.05, 0.0}}, {&quiet, {0.0, 0.0}}}, {0.05, 0.9}, 0.3);
    other.add({{&b, {0.5}}}, {0.5}, 0.3);
    s.merge(other);
    EXPECT_EQ(s.passing, 1);
    const std::string path = tmp_.file("out.stats");
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(s.write(f, 0.3));
    std::fclose(f);
    EXPECT_EQ(testutil::slurp(path), "#<METADATA>threshold=0.300\n"
                                     "#<METADATA>fdr=0.050\n"
                                     "#<METADATA>sensitivity=0.613\n"
                                     "filter\tFP\tFDR\tFN\tFNR\n"
                                     "base_qual\t0.00\t0.00\t0.10\t0.06\n"
                                     "strand_bias\t0.05\t0.05\t0.50\t0.32\n");

    tmp_.write("in.stats", "statistic\tvalue\ncallable\t123.5\nnote\n");
    const auto in = readTNFilterInputStats("TNfilter", tmp_.file("in.stats"));
    EXPECT_EQ(callableOf("TNfilter", in, "x"), 123.5);

    struct Bad {
        const char* text;
        const char* message;
    };
    for (const Bad& b : std::vector<Bad>{
             {"statistic\tvalue\n", "Callable statistic is not found"},
             {"callable\t5\n", "Callable statistic is not found"}, // the first line is the header
             {"statistic\tvalue\ncallable\t12x\n", "callable value \"12x\""},
             {"statistic\tvalue\ncallable\t\n", "callable value \"\""},
             {"statistic\tvalue\ncallable\tnan\n", "callable value \"nan\""},
             {"statistic\tvalue\ncallable\t-3\n", "callable value \"-3\""},
             {"statistic\tvalue\ncallable\t5\ncallable\t500\n", "a second \"callable\" line in stats file"},
         }) {
        tmp_.write("bad.stats", b.text);
        try {
            callableOf("TNfilter", readTNFilterInputStats("TNfilter", tmp_.file("bad.stats")), "bad.stats");
            ADD_FAILURE() << b.text;
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(readTNFilterInputStats("TNfilter", tmp_.file("missing.stats")), InputError);
}

// ---------------------------------------------------------------------------
// The learning filters and the allele-fraction model

std::unique_ptr<TNFilter> makeWith(const std::string& name, SomaticClustering* model)
{
    const TNFilterContext ctx{"TUMOR", "NORMAL", model};
    return std::unique_ptr<TNFilter>(tnFilterRegistry().at(name)->create({}, ctx, name));
}

TEST(TNFilterLearning, StrandBiasModel)
{
    auto f = make("strand_bias");
    auto one = [&](const std::string& alt, const std::string& table, const std::string& ref = "A") {
        Line l(line(ref, alt, "AS_SB_TABLE=" + table));
        return f->predict(*l.getter, {}, 0);
    };
    // Before learning: the forward-only ALT reads give about 0.43.
    const std::vector<double> biased = one("C", "40,40|15,0");
    ASSERT_EQ(biased.size(), 1u);
    EXPECT_NEAR(biased[0], 0.43, 0.01);
    EXPECT_LT(one("C", "50,50|10,10")[0], 1e-10);
    EXPECT_EQ(one("C,<NON_REF>", "40,40|15,0|0,0").size(), 2u);
    EXPECT_EQ(one("C,<NON_REF>", "40,40|15,0|0,0")[1], 0.0);
    EXPECT_EQ(one("ACCCCCC", "40,40|15,0")[0], 0.0); // 6 bases longer: not scored
    EXPECT_EQ(one("C", "40,40|0,0")[0], 0.0);
    EXPECT_TRUE(one("C", "40,40").empty());
    Line none(line("A", "C", "DP=3"));
    EXPECT_TRUE(f->predict(*none.getter, {}, 0).empty());

    // Learning on many forward-only alleles (gathered by a clone, merged
    // back) raises the artefact prior: the same allele scores higher.
    std::unique_ptr<TNFilter> clone(f->clone());
    for (int i = 0; i < 300; ++i) {
        Line l(line("A", "C", "AS_SB_TABLE=40,40|" + std::to_string(8 + i % 10) + ",0"));
        clone->accumulate(*l.getter, {}, {}, {});
    }
    f->merge(*clone);
    f->learn();
    const double after = one("C", "40,40|15,0")[0];
    EXPECT_GT(after, 0.9);
    // The clone kept its own records: the filter's are gone after learning.
    f->learn();
    EXPECT_LT(one("C", "40,40|15,0")[0], after);
}

TEST(TNFilterLearning, HaplotypeSpreadsArtifactProbability)
{
    FixedFilter art("strand_bias", true, true), weak("weak_evidence", true, true, TNFilter::kTumorEvidence);
    auto f = make("haplotype");
    auto phased = [](int pos, const std::string& pgt, const std::string& pid) {
        return "chr1\t" + std::to_string(pos) + "\t.\tA\tC\t.\t.\tDP=1\tGT:PGT:PID\t0|1:" + pgt + ":" + pid + "\t0/0";
    };
    std::unique_ptr<TNFilter> clone(f->clone());
    {
        Line a(phased(1000, "0|1", "1000_A_C"));
        clone->accumulate(*a.getter, {}, {}, {{&art, {0.8}}, {&weak, {0.99}}});
        Line b(phased(1050, "0|1", "1000_A_C"));
        clone->accumulate(*b.getter, {}, {}, {{&art, {0.0}}});
    }
    f->merge(*clone);
    Line before(phased(1050, "0|1", "1000_A_C"));
    EXPECT_TRUE(f->predict(*before.getter, {}, 0).empty()); // nothing learned yet
    f->learn();
    struct Case {
        int pos;
        const char* pgt;
        const char* expect;
    };
    for (const Case& c : std::vector<Case>{{1050, "0|1", "0.8"},
                                           {1100, "0|1", "0.8"}, // exactly 100 away
                                           {1101, "0|1", "-"},
                                           {1050, "1|0", "-"}}) {
        Line l(phased(c.pos, c.pgt, "1000_A_C"));
        const std::vector<double> p = f->predict(*l.getter, {}, 0);
        EXPECT_EQ(p.empty() ? std::string("-") : std::to_string(p[0]).substr(0, 3), c.expect) << c.pos << c.pgt;
    }
    Line unphased(line("A", "C", "DP=1"));
    EXPECT_TRUE(f->predict(*unphased.getter, {}, 0).empty());
}

TEST(TNFilterModel, InitialModelAndPriors)
{
    SomaticClustering m(1e6);
    EXPECT_DOUBLE_EQ(m.logPrior(0), std::log(1e-6) - std::log(3.0));
    EXPECT_DOUBLE_EQ(m.logPrior(15), std::log(1e-7));
    m.learn({{"chr1", 0, 1000}}); // no observations: nothing changes
    char* buf = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&buf, &len);
    ASSERT_TRUE(m.writeParams(mem));
    std::fclose(mem);
    const std::string text(buf, len);
    std::free(buf);
    EXPECT_NE(text.find("#<METADATA>Ln prior of deletion of length -10=-16.11809565\n"), std::string::npos) << text;
    EXPECT_NE(text.find("#<METADATA>Ln prior of SNV=-13.81551056\n"), std::string::npos);
    EXPECT_NE(text.find("#<METADATA>Background beta-binomial cluster=weight = 1.0100, alpha = 1.00, beta = 1.00\n"
                        "#<METADATA>High-AF beta-binomial cluster=weight = 0.0100, alpha = 10.00, beta = 1.00\n"),
              std::string::npos);
    EXPECT_EQ(text.find("Binomial cluster"), std::string::npos);
    EXPECT_NEAR(errorPosterior(0, std::log(0.5)), 0.5, 1e-12);
    EXPECT_NEAR(errorPosterior(std::log(9.0), std::log(0.5)), 0.1, 1e-12);
    EXPECT_EQ(errorPosterior(INFINITY, std::log(0.5)), 0.0);
    // One grid point: no peak.  Two valleys split three segments.
    EXPECT_TRUE(identifyPeaks({0.5}, {1.0}).empty());
    const auto peaks = identifyPeaks({0.1, 0.2, 0.3, 0.4, 0.5}, {1, 3, 1, 4, 2});
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_EQ(peaks[0].first, 0.2);
    EXPECT_EQ(peaks[1].first, 0.4);
}

TEST(TNFilterModel, LearnsTheTumorsAlleleFractionCluster)
{
    SomaticClustering m(1e6), worker(1e6);
    // 300 SNVs at allele fraction 0.3 over depth 100, a few artefacts.
    for (int i = 0; i < 300; ++i) {
        const int alt = 25 + i % 11;
        Line l("chr1\t" + std::to_string(100 + i) + "\t.\tA\tC\t.\t.\tTLOD=" + std::to_string(alt / 2) +
               "\tGT:AD\t0/1:" + std::to_string(100 - alt) + "," + std::to_string(alt) + "\t0/0:30,0");
        worker.accumulate(*l.getter, "TUMOR", {i % 50 == 0 ? 0.95 : 0.0}, {0.0});
    }
    Line bad("chr1\t1000\t.\tA\tC,G\t.\t.\tTLOD=5,5\tGT:AD\t0/1:10,5\t0/0:30,0");
    EXPECT_THROW(worker.accumulate(*bad.getter, "TUMOR", {0, 0}, {0, 0}), InputError);
    m.mergeFrom(worker);
    EXPECT_EQ(m.observationCount(), 294u);
    m.learn({{"chr1", 0, 100000}});
    EXPECT_EQ(m.observationCount(), 0u);
    bool found = false;
    for (const SomaticCluster& c : m.clusterList())
        if (c.family == SomaticCluster::kBinomial && std::fabs(c.mean - 0.3) < 0.03 && std::exp(c.logWeight) > 0.5)
            found = true;
    EXPECT_TRUE(found);
    // The SNV rate per callable site: about 294 / 1e6, no longer 1e-6.
    EXPECT_NEAR(m.logPrior(0) + std::log(3.0), std::log(294e-6), 0.2);
    // An allele with strong evidence is no noise; a weak one is.
    auto weak = makeWith("weak_evidence", &m);
    Line strong(line("A", "C", "TLOD=30", "GT:AD", "0/1:70,30"));
    Line faint(line("A", "C", "TLOD=0.5", "GT:AD", "0/1:98,2"));
    EXPECT_LT(weak->predict(*strong.getter, {}, 0)[0], 0.01);
    EXPECT_GT(weak->predict(*faint.getter, {}, 0)[0], 0.5);
    EXPECT_EQ(weak->kind(), TNFilter::kTumorEvidence);
    Line inconsistent(line("A", "C,G", "TLOD=30,2", "GT:AD", "0/1:70,30"));
    EXPECT_THROW(weak->predict(*inconsistent.getter, {}, 0), InputError);
}

std::unique_ptr<TNFilter> makeModel(const std::string& name, SomaticClustering* model, const TNFilterOptions& opts = {},
                                    const std::string& normal = "NORMAL")
{
    const TNFilterContext ctx{"TUMOR", normal, model};
    return std::unique_ptr<TNFilter>(tnFilterRegistry().at(name)->create(opts, ctx, name));
}

double first(const std::vector<double>& v) { return v.empty() ? -1.0 : v[0]; }

// 300 SNVs at allele fraction about 0.3 over depth 100 into the model, then
// one refit: the SNV prior rises, every indel prior falls to its floor.
void learnSnvs(SomaticClustering& m)
{
    SomaticClustering worker(m);
    worker.keepLookedUpPriors();
    for (int i = 0; i < 300; ++i) {
        const int alt = 25 + i % 11;
        Line l("chr1\t" + std::to_string(100 + i) + "\t.\tA\tC\t.\t.\tTLOD=" + std::to_string(alt / 2) +
               "\tGT:AD\t0/1:" + std::to_string(100 - alt) + "," + std::to_string(alt) + "\t0/0:30,0");
        worker.accumulate(*l.getter, "TUMOR", {0.0}, {0.0});
    }
    m.mergeFrom(worker);
    m.learn({{"chr1", 0, 100000}});
}

TEST(TNFilterModel, LongIndelKeepsThePriorOfItsFirstLookup)
{
    SomaticClustering m(1e6);
    auto weak = makeWith("weak_evidence", &m);
    const std::string ins15 = line("A", "A" + std::string(15, 'C'), "TLOD=10", "GT:AD", "0/1:80,10");
    const std::string ins5 = line("A", "A" + std::string(5, 'C'), "TLOD=10", "GT:AD", "0/1:80,10");
    // The first pass: a worker's copies look the long insertion up while the
    // table still holds its initial values, and carry that prior back.
    std::unique_ptr<TNFilter> worker(weak->clone());
    {
        Line l(ins15);
        worker->predict(*l.getter, {}, 0);
    }
    EXPECT_EQ(m.priorTable().count(15), 0u); // the copy's lookup stays in the copy
    weak->merge(*worker);
    EXPECT_DOUBLE_EQ(m.priorTable().at(15), std::log(1e-7));
    learnSnvs(m);
    EXPECT_DOUBLE_EQ(m.logPrior(5), std::log(1e-9));  // refitted to its floor
    EXPECT_DOUBLE_EQ(m.logPrior(15), std::log(1e-7)); // kept
    Line a(ins15), b(ins5);
    const double p15 = first(weak->predict(*a.getter, {}, 0)), p5 = first(weak->predict(*b.getter, {}, 0));
    EXPECT_LT(p15, 0.2) << p15;
    EXPECT_GT(p5, 0.5) << p5 << " " << p15;
    // The shared model answers a new length without storing it; a copy made
    // now fixes it at the table's present minimum, and the contamination
    // filter carries it back as well.
    Line ins17(line("A", "A" + std::string(17, 'C'), "TLOD=8;POPAF=1", "GT:AD", "0/1:80,10"));
    weak->predict(*ins17.getter, {}, 0);
    EXPECT_EQ(m.priorTable().count(17), 0u);
    testutil::TempDir dir;
    dir.write("cont.tsv", "sample\tcontamination\terror\nTUMOR\t0.05\t0.001\n");
    const TNFilterContext ctx{"TUMOR", "NORMAL", &m};
    std::unique_ptr<TNFilter> cont(tnFilterRegistry()
                                       .at("contamination")
                                       ->create({{"contamination", dir.file("cont.tsv")}}, ctx, "contamination"));
    std::unique_ptr<TNFilter> contCopy(cont->clone());
    contCopy->predict(*ins17.getter, {}, 0);
    cont->merge(*contCopy);
    EXPECT_DOUBLE_EQ(m.priorTable().at(17), std::log(1e-9));
}

class TNFilterModelFilters : public testutil::TempDirTest {};

TEST_F(TNFilterModelFilters, ContaminationGermlineNormalAndSlippage)
{
    SomaticClustering model(1e6);
    auto p = [&](TNFilter& f, const std::string& l) {
        Line line(l);
        return f.predict(*line.getter, {}, 0);
    };
    // Contamination: judged only with a table naming the tumor.
    tmp_.write("cont.tsv", "sample\tcontamination\terror\nTUMOR\t0.05\t0.001\nOTHER\t0.2\t0.01\n");
    EXPECT_TRUE(p(*makeModel("contamination", &model), line("A", "C", "POPAF=1", "GT:AD", "0/1:95,5")).empty());
    auto cont = makeModel("contamination", &model, {{"contamination", tmp_.file("cont.tsv")}});
    EXPECT_GT(first(p(*cont, line("A", "C", "POPAF=1", "GT:AD", "0/1:95,5"))), 0.9);
    EXPECT_LT(first(p(*cont, line("A", "C", "POPAF=1", "GT:AD", "0/1:50,50"))), 0.01);
    EXPECT_EQ(first(p(*cont, line("A", "C", "DP=1", "GT:AD", "0/1:95,5"))), 0.0); // no population frequency
    EXPECT_EQ(p(*cont, line("A", "C,G", "POPAF=1,1", "GT", "0/1")), (std::vector<double>{0.0, 0.0}));
    EXPECT_THROW(p(*cont, line("A", "C,G", "POPAF=1,1", "GT:AD", "0/1:95,5")), InputError);
    EXPECT_EQ(cont->kind(), TNFilter::kNonSomatic);

    // Germline: a common allele at half the tumor's reads, with little
    // evidence in the normal, is germline; a rare one at 0.2 is not.
    auto germ = makeModel("germline", &model);
    EXPECT_GT(first(p(*germ, line("A", "C", "TLOD=50;POPAF=0.5;NLOD=0", "GT:AD:AF", "0/1:50,50:0.5"))), 0.9);
    EXPECT_LT(first(p(*germ, line("A", "C", "TLOD=20;POPAF=6;NLOD=10", "GT:AD:AF", "0/1:80,20:0.2"))), 0.01);
    EXPECT_TRUE(p(*germ, line("A", "C", "TLOD=20;POPAF=11", "GT:AD:AF", "0/1:80,20:0.2")).empty());
    EXPECT_EQ(p(*germ, line("A", "C,G", "TLOD=20,30;POPAF=0,0", "GT:AD:AF", "0/1:80,20,0:0.2,0")),
              (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(germ->kind(), TNFilter::kNonSomatic);
    {
        Line l(line("A", "C", "TLOD=20;POPAF=6", "GT", "0/1"));
        VCFRecord out;
        out.info = l.record.info;
        germ->annotate(out, {}, 0.5);
        EXPECT_EQ(out.info["GERMQ"], std::vector<std::string>{"93"});
        germ->annotate(out, {1.0}, 0.5);
        EXPECT_EQ(out.info["GERMQ"], std::vector<std::string>{"1"}); // replaced, not appended
        VCFRecord bare;
        germ->annotate(bare, {0.5}, 0.5);
        EXPECT_EQ(bare.info.count("GERMQ"), 0u);
    }
    // A segment of low minor allele fraction explains 20 of 100 reads as germline.
    tmp_.write("seg.tsv", "#<METADATA>SAMPLE=TUMOR\ncontig\tstart\tend\tminor_allele_fraction\nchr1\t50\t150\t0.2\n");
    auto segmented = makeModel("germline", &model, {{"tumor_segments", tmp_.file("seg.tsv")}});
    const std::string lowAf = line("A", "C", "TLOD=20;POPAF=1;NLOD=0", "GT:AD:AF", "0/1:80,20:0.2");
    EXPECT_GT(first(p(*segmented, lowAf)), first(p(*germ, lowAf)));

    // Normal artefact: only with a normal, only when the normal shows the allele.
    EXPECT_TRUE(
        p(*makeModel("normal_artifact", &model, {}, ""), line("A", "C", "TLOD=9;NALOD=-2", "GT:AD", "0/1:80,20"))
            .empty());
    auto normal = makeModel("normal_artifact", &model);
    auto tn = [](const std::string& info, const std::string& tumor, const std::string& norm) {
        return "chr1\t100\t.\tA\tC\t.\t.\t" + info + "\tGT:AD\t0/1:" + tumor + "\t0/0:" + norm;
    };
    EXPECT_EQ(first(p(*normal, tn("TLOD=9;NALOD=-2", "80,20", "99,1"))), 0.0);
    EXPECT_EQ(first(p(*normal, tn("TLOD=9;NALOD=-2;MBQ=30,30", "80,20", "45,5"))), 1.0);
    EXPECT_NEAR(first(p(*normal, tn("TLOD=9;NALOD=1", "100,0", "50,0"))),
                errorPosterior(std::log(10.0), model.logNotArtifactPriorValue()), 1e-12);
    EXPECT_TRUE(p(*normal, tn("TLOD=9", "80,20", "45,5")).empty());

    // Slippage: a repeat of at least 8 bases that changes by one unit.
    auto slip = makeModel("slippage", &model);
    const double judged = first(p(*slip, line("AT", "A", "RU=T;RPA=10,9", "GT:AD", "0/1:90,10")));
    EXPECT_GT(judged, 0.0);
    EXPECT_LT(judged, 1.0);
    EXPECT_EQ(first(p(*slip, line("AT", "A", "RU=T;RPA=10,8", "GT:AD", "0/1:90,10"))), 0.0);
    EXPECT_EQ(first(p(*slip, line("ATC", "A", "RU=TC;RPA=3,2", "GT:AD", "0/1:90,10"))), 0.0);
    EXPECT_TRUE(p(*slip, line("AT", "A", "RPA=10,9", "GT:AD", "0/1:90,10")).empty());
    // A strong tumor fraction is no slippage.
    EXPECT_LT(first(p(*slip, line("AT", "A", "RU=T;RPA=10,9", "GT:AD", "0/1:50,50"))), judged);
    VCFHeader h;
    slip->addHeader(h);
    makeModel("haplotype", &model)->addHeader(h);
    size_t at = 0;
    const VCFHeader::Line* s = h.findLine("FILTER", "slippage", at);
    at = 0;
    const VCFHeader::Line* hap = h.findLine("FILTER", "haplotype", at);
    ASSERT_TRUE(s != nullptr && hap != nullptr);
    EXPECT_NE(s->attrs, hap->attrs); // its own description
    {
        VCFRecord out;
        out.info["RPA"] = {"10", "9"};
        slip->annotate(out, {0.5}, 0.5);
        EXPECT_EQ(out.info["STRQ"], std::vector<std::string>{"3"});
    }
}

// The FILTER lines carry the descriptions other tools show as they are.
TEST_F(TNFilterModelFilters, FilterLinesKeepTheirDescriptions)
{
    SomaticClustering model(1e6);
    const struct {
        const char* filter;
        const char* description;
    } cases[] = {
        {"strand_bias", "Description=\"Evidence for alt allele comes from one read direction only\""},
        {"haplotype", "Description=\"Variant near filtered variant on same haplotype.\""},
    };
    for (const auto& c : cases) {
        VCFHeader h;
        makeModel(c.filter, &model)->addHeader(h);
        size_t at = 0;
        const VCFHeader::Line* l = h.findLine("FILTER", c.filter, at);
        ASSERT_NE(l, nullptr) << c.filter;
        EXPECT_NE(std::find(l->attrs.begin(), l->attrs.end(), c.description), l->attrs.end())
            << c.filter << ": " << testing::PrintToString(l->attrs);
    }
}

TEST_F(TNFilterModelFilters, TablesRefuseWhatTheyCannotRead)
{
    tmp_.write("c.tsv", "sample\tcontamination\terror\nT\t0.02\t0.001\nN\t0.5\t0.1\n");
    EXPECT_EQ(readContaminationTable(tmp_.file("c.tsv")), (std::map<std::string, double>{{"N", 0.5}, {"T", 0.02}}));
    // Columns are found by name.
    tmp_.write("c.tsv", "sample\terror\tcontamination\r\nT\t0.3\t0.02\r\n");
    EXPECT_EQ(readTumorContamination(tmp_.file("c.tsv"), "T"), 0.02);
    const std::string segHead = "#<METADATA>SAMPLE=T\ncontig\tstart\tend\tminor_allele_fraction\n";
    tmp_.write("s.tsv", segHead + "chr1\t1001\t5000\t0.31\nchr1\t5001\t6000\t0.5\nchr2\t1\t10\t0.4\n");
    const std::vector<Contig> contigs = {{"chr1", 0, 10000}, {"chr2", 0, 500}};
    const std::vector<TumorSegment> seg = readSegmentationTable(tmp_.file("s.tsv"), "T", &contigs);
    ASSERT_EQ(seg.size(), 3u);
    EXPECT_EQ(seg[0].start, 1000u);
    EXPECT_EQ(seg[0].end, 5000u);
    EXPECT_EQ(seg[0].minorAlleleFraction, 0.31);
    struct Bad {
        char table; // c contamination (tumor T), s segmentation
        std::string text;
        const char* message;
    };
    const std::string cHead = "sample\tcontamination\terror\n";
    for (const Bad& b : std::vector<Bad>{
             {'c', "", "Empty input contamination file"},
             {'c', cHead, "no row for the tumor sample T"},
             {'c', "T\t0.02\t0.001\n", "no header line naming the columns"},
             {'c', cHead + "N\t0.02\t0.001\n", "no row for the tumor sample T"},
             {'c', cHead + "T\t0.x\t0.1\n", "contamination \"0.x\" is no fraction"},
             {'c', cHead + "T\tnan\t0.1\n", "contamination \"nan\" is no fraction"},
             {'c', cHead + "T\t0.2\n", "incomplete line"},
             {'c', cHead + "T\t010\t0.1\n", "is no fraction"},
             {'c', cHead + "T\t0.02\t0.00", "the file is cut short"},
             // Two rows for the tumor, or an error that is no spread.
             {'c', cHead + "T\t0.01\t0.001\nT\t0.4\t0.01\n", "a second row for the sample T in contamination file"},
             {'c', cHead + "T\t0.01\tnan\n", "error \"nan\" is no error of an estimate"},
             {'c', cHead + "T\t0.01\t-0.1\n", "error \"-0.1\" is no error of an estimate"},
             {'c', cHead + std::string(TableFile::kMaxLine + 1, 'T') + "\n", "a line longer than"},
             {'s', "contig\tstart\tend\tminor_allele_fraction\nchr1\t1\t5\t0.3\n", "Empty segmentation table file"},
             {'s', "#<METADATA>SAMPLE=U\nchr1\t1\t5\t0.3\n", "does not match tumor sample name"},
             {'s', segHead, "no segment in segmentation table file"},
             {'s', "#<METADATA>SAMPLE=T\nchr1\t1\t5\t0.3\n", "no header line \"contig, start, end"},
             {'s', segHead + "chr1\t1\t5\n", "incomplete line"},
             {'s', segHead + "chr1\t1x\t5\t0.3\n", "start \"1x\""},
             {'s', segHead + "chr1\t9\t5\t0.3\n", "end \"5\""},
             {'s', segHead + "chr1\t1\t5\tnan\n", "minor allele fraction \"nan\""},
             {'s', segHead + "chr1\t1\t5\t0.9\n", "minor allele fraction \"0.9\" is no fraction from 0 to 0.5"},
             {'s', segHead + "chr1\t1\t5\t0.459", "the file is cut short"},
             {'s', segHead + "chr1\t1\t50\t0.4\nchr1\t40\t60\t0.3\n", "overlaps or comes before"},
             {'s', segHead + "chr1\t100\t500\t0.4\nchr1\t1\t60\t0.3\n", "overlaps or comes before"},
             {'s', segHead + "chr2\t1\t50\t0.4\nchr1\t1\t60\t0.3\n", "not in reference order"},
             {'s', segHead + "chr2\t400\t600\t0.4\n", "past the end of chr2 (500 bases)"},
             {'s', segHead + "chrX\t1\t60\t0.3\n", "contig \"chrX\" is not in the reference"},
         }) {
        tmp_.write("bad.tsv", b.text);
        try {
            if (b.table == 's')
                readSegmentationTable(tmp_.file("bad.tsv"), "T", &contigs);
            else
                readTumorContamination(tmp_.file("bad.tsv"), "T");
            ADD_FAILURE() << b.text;
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
    // Without the reference's contigs the order is still checked within the table.
    tmp_.write("bad.tsv", segHead + "chr1\t1\t50\t0.4\nchr2\t1\t60\t0.3\nchr1\t100\t160\t0.3\n");
    EXPECT_THROW(readSegmentationTable(tmp_.file("bad.tsv"), "T"), InputError);
    EXPECT_THROW(readContaminationTable(tmp_.file("none.tsv")), InputError);
    EXPECT_THROW(readSegmentationTable(tmp_.file("none.tsv"), "T"), InputError);
    EXPECT_THROW(readContaminationTable("/dev/zero"), InputError);
    EXPECT_THROW(readSegmentationTable("/dev/zero", "T"), InputError);
}

} // namespace

namespace {

// ln of the binomial probability of k of n at fraction f, written out.
double lnBinomial(int n, int k, double f)
{
    return std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) + k * std::log(f) +
           (n - k) * std::log1p(-f);
}

// 100 clean SNVs with strong evidence at allele fractions about 0.3 (weight about
// 1 each), plus the alleles of extra; then one refit.
void learnWith(SomaticClustering& m, int artifacts, const std::vector<std::pair<double, int>>& extra = {})
{
    SomaticClustering worker(m);
    int pos = 100;
    auto add = [&](double artifactProb) {
        const int alt = 50 + pos % 21; // allele fractions 0.25 to 0.35
        Line l("chr1\t" + std::to_string(pos++) + "\t.\tA\tC\t.\t.\tTLOD=40\tGT:AD\t0/1:" + std::to_string(200 - alt) +
               "," + std::to_string(alt) + "\t0/0:30,0");
        worker.accumulate(*l.getter, "TUMOR", {artifactProb}, {0.0});
    };
    for (int i = 0; i < 100; ++i) add(0.0);
    for (int i = 0; i < artifacts; ++i) add(0.95); // counted, not observed
    for (const auto& [p, n] : extra)
        for (int i = 0; i < n; ++i) add(p);
    m.mergeFrom(worker);
    m.learn({{"chr1", 0, 100000}});
}

} // namespace

TEST(TNFilterModel, RefitOfPriorsAndClusters)
{
    // The not-artefact prior: (1 + S) / (S + A + 2), S the summed weights
    // of the observations, A the counted artefacts plus the observations'
    // artefact probabilities; an artefact probability enters a weight twice.
    struct Case {
        int counted;
        std::vector<std::pair<double, int>> extra;
        double want;
    };
    for (const Case& c : std::vector<Case>{
             {0, {}, 101.0 / 102},
             {10, {}, 101.0 / 112},
             {10, {{0.5, 20}}, 106.0 / 127},  // S = 100 + 20 x 0.25, A = 10 + 20 x 0.5
             {0, {{0.9, 10}}, 101.1 / 111.1}, // 0.9 itself is observed
         }) {
        SomaticClustering m(0); // no callable sites: the priors stay
        learnWith(m, c.counted, c.extra);
        EXPECT_NEAR(std::exp(m.logNotArtifactPriorValue()), c.want, 2e-4) << c.counted;
        EXPECT_DOUBLE_EQ(m.priorTable().at(0), std::log(1e-6));
    }
    // Rates below the floors give exactly the floors: 1e-8 for SNVs, 1e-9
    // for indels; a rate above takes its value.
    SomaticClustering wide(1e12), narrow(1e4);
    learnWith(wide, 0);
    learnWith(narrow, 0);
    EXPECT_EQ(wide.priorTable().at(0), std::log(1e-8));
    EXPECT_EQ(wide.priorTable().at(-3), std::log(1e-9));
    EXPECT_EQ(narrow.priorTable().at(4), std::log(1e-9));
    EXPECT_NEAR(narrow.priorTable().at(0), std::log(100 / 1e4), 0.01);
    // One tight group of allele fractions: one binomial cluster is seeded
    // at it; a further one would lower the score and is taken back.
    size_t binomials = 0;
    for (const SomaticCluster& c : narrow.clusterList())
        if (c.family == SomaticCluster::kBinomial) {
            ++binomials;
            EXPECT_NEAR(c.mean, 0.3, 0.01);
        }
    EXPECT_EQ(binomials, 1u);
}

TEST(TNFilterModel, ContaminationLikelihoodTerms)
{
    SomaticClustering model(1e6);
    testutil::TempDir dir;
    // Contamination c: a heterozygous contaminant gives ALT reads at c / 2
    // (weight 2f(1 - f)), a homozygous one at c (weight f^2); the direct
    // term at c x f is the floor.
    struct Case {
        double c, popaf;
        int ref, alt;
    };
    // Cases where the answer lies well inside (0, 1).
    for (const Case& k : std::vector<Case>{{0.01, 0.30103, 185, 15},
                                           {0.01, 1, 90, 10},
                                           {0.01, 2, 92, 8},
                                           {0.02, 2, 185, 15},
                                           {0.02, 0.30103, 85, 15}}) {
        dir.write("c.tsv", "sample\tcontamination\terror\nTUMOR\t" + std::to_string(k.c) + "\t0.01\n");
        auto f = makeModel("contamination", &model, {{"contamination", dir.file("c.tsv")}});
        Line l(line("A", "C", "POPAF=" + std::to_string(k.popaf), "GT:AD",
                    "0/1:" + std::to_string(k.ref) + "," + std::to_string(k.alt)));
        const int n = k.ref + k.alt;
        const double af = std::pow(10.0, -k.popaf);
        const double mixed = std::log(2 * af * (1 - af) * std::exp(lnBinomial(n, k.alt, k.c / 2)) +
                                      af * af * std::exp(lnBinomial(n, k.alt, k.c)));
        const double contaminated = std::max(mixed, lnBinomial(n, k.alt, k.c * af));
        const double want = errorPosterior(model.logSomaticLikelihood(k.alt, n) - contaminated, model.logPrior(0));
        EXPECT_GT(want, 0.001);
        EXPECT_LT(want, 0.999);
        EXPECT_NEAR(first(f->predict(*l.getter, {}, 0)), want, 1e-9 + 1e-6 * want) << k.c << " " << k.alt;
    }
}

TEST(TNFilterModel, GermlineHomozygousAndSlippageRepeats)
{
    SomaticClustering model(1e6);
    auto p = [&](TNFilter& f, const std::string& l) {
        Line line(l);
        return first(f.predict(*line.getter, {}, 0));
    };
    // Nearly all reads ALT at a common allele: germline through the
    // homozygous term, which only a tumor AF of 0.9 or more opens.
    auto germ = makeModel("germline", &model);
    EXPECT_GT(p(*germ, line("A", "C", "TLOD=60;POPAF=0.3;NLOD=0", "GT:AD:AF", "0/1:5,95:0.95")), 0.99);
    EXPECT_GT(p(*germ, line("A", "C", "TLOD=60;POPAF=0.3;NLOD=0", "GT:AD:AF", "0/1:5,95:0.9")), 0.99);
    EXPECT_LT(p(*germ, line("A", "C", "TLOD=60;POPAF=0.3;NLOD=0", "GT:AD:AF", "0/1:5,95:0.89")), 0.01);

    // Slippage: judged only for a repeat of at least 8 bases whose count
    // changes by exactly one unit, either way.
    auto slip = makeModel("slippage", &model);
    struct Case {
        const char *ref, *alt, *info;
        bool judged;
    };
    for (const Case& c : std::vector<Case>{
             {"AT", "A", "RU=T;RPA=10,9", true},
             {"A", "AT", "RU=T;RPA=10,11", true},
             {"AT", "A", "RU=T;RPA=10,10", false},
             {"AT", "A", "RU=T;RPA=10,12", false},
             {"ATC", "A", "RU=TC;RPA=4,3", true},
             {"ATC", "A", "RU=TC;RPA=3,2", false},
             {"AT", "A", "RU=T;RPA=8,7", true},
             {"AT", "A", "RU=T;RPA=7,6", false},
             {"AT", "A", "RU=T;RPA=10", false},
         }) {
        const double v = p(*slip, line(c.ref, c.alt, c.info, "GT:AD", "0/1:90,10"));
        if (c.judged)
            EXPECT_GT(v, 0.0) << c.info;
        else
            EXPECT_EQ(v, 0.0) << c.info;
    }
}

TEST(TNFilterLearning, StrandBiasPriorCountsCleanAlleles)
{
    // The artefact prior after learning is (artefacts + 1) / (all + 1001):
    // clean alleles lower it, and the odds of an artefact allele fall with
    // it while the fitted artefact distribution stays the same.
    auto biased = [](int alt) { return line("A", "C", "AS_SB_TABLE=40,40|" + std::to_string(alt) + ",0"); };
    double clean0 = 0;
    {
        auto f = make("strand_bias");
        for (int i = 0; i < 300; ++i) {
            Line l(biased(8 + i % 10));
            clean0 += 1 - f->predict(*l.getter, {}, 0)[0];
        }
    }
    auto odds = [&](int cleanAlleles) {
        auto f = make("strand_bias");
        std::unique_ptr<TNFilter> clone(f->clone());
        for (int i = 0; i < 300; ++i) {
            Line l(biased(8 + i % 10));
            clone->accumulate(*l.getter, {}, {}, {});
        }
        for (int i = 0; i < cleanAlleles; ++i) {
            Line l(line("A", "C", "AS_SB_TABLE=50,50|10,10"));
            clone->accumulate(*l.getter, {}, {}, {});
        }
        f->merge(*clone);
        f->learn();
        Line probe(biased(6));
        const double q = f->predict(*probe.getter, {}, 0)[0];
        return q / (1 - q);
    };
    const double want = (clean0 + 2000 + 1000) / (clean0 + 1000);
    EXPECT_NEAR(odds(0) / odds(2000), want, 1e-4 * want);
}

TEST(TNFilterThreshold, PerFilterAttribution)
{
    // A filter that rejects an allele (its own probability above 1e-10 and
    // at or above the threshold) is charged the allele's expected real
    // variant, 1 - combined; on a passing allele it is charged its own
    // probability as a false positive.
    FixedFilter f("orientation", true, true);
    struct Case {
        double q, combined, t;
        double fp, fn;
    };
    for (const Case& c : std::vector<Case>{
             {0.6, 0.9, 0.5, 0.0, 0.1},     // another filter set the combined value
             {0.5, 0.7, 0.5, 0.0, 0.3},     // at the threshold: rejects
             {0.5, 0.5, 0.5, 0.0, 0.5},     // rejects though the allele passes
             {0.2, 0.7, 0.5, 0.0, 0.0},     // neither rejects nor passes
             {0.2, 0.3, 0.5, 0.2, 0.0},     // a passing allele
             {1e-11, 0.0, 0.0, 1e-11, 0.0}, // not above 1e-10: no rejection
             {0.9, NAN, 0.5, 0.0, 0.0},     // a combined value that is no number
         }) {
        TNFilterStats s;
        s.add({{&f, {c.q}}}, {c.combined}, c.t);
        const std::vector<double> v = s.perFilter["orientation"];
        ASSERT_EQ(v.size(), 2u);
        EXPECT_NEAR(v[0], c.fp, 1e-15) << c.q << " " << c.combined;
        EXPECT_NEAR(v[1], c.fn, 1e-12) << c.q << " " << c.combined;
    }
}
