// ContaminationModel: the kernel segmentation on hand-made signals, the
// depth filter, the tables, the pileup checked against samtools mpileup, the
// estimate on simulated mixtures of two individuals, and the segmentation
// of a simulated tumor with copy-number events.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "algo/contamination/contamination_model.h"
#include "support/cnv_pair.h"
#include "support/test_util.h"

namespace {

using Record = ContaminationModel::PileupRecord;

Record het(uint32_t pos, int32_t alt, int32_t depth, const char* contig = "chr1")
{
    Record r;
    r.contig = contig;
    r.position = pos;
    r.alleleFrequency = 0.1;
    r.altCount = alt;
    r.refCount = depth - alt;
    r.depth = depth;
    return r;
}

// Points whose alt fraction follows the given levels, n points per level,
// binomial noise at depth 60.
std::vector<Record> signal(const std::vector<std::pair<double, int>>& levels, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<Record> out;
    uint32_t pos = 1000;
    for (const auto& [fraction, n] : levels)
        for (int i = 0; i < n; ++i) {
            std::binomial_distribution<int> b(60, fraction);
            out.push_back(het(pos, b(rng), 60));
            pos += 100;
        }
    return out;
}

TEST(ContaminationSegmentation, CutsWhereTheFoldedFractionChanges)
{
    struct Case {
        const char* what;
        std::vector<std::pair<double, int>> levels;
        std::vector<int32_t> cuts; // expected change points (last index of a segment), +-5
    };
    const Case cases[] = {
        {"one level", {{0.5, 300}}, {}},
        {"a loss of heterozygosity in the middle", {{0.5, 200}, {0.2, 200}, {0.5, 200}}, {199, 399}},
        {"a single step", {{0.45, 250}, {0.15, 250}}, {249}},
        // 0.3 and 0.7 fold onto the same point: no change.
        {"alternating 0.3 and 0.7", {{0.3, 50}, {0.7, 50}, {0.3, 50}, {0.7, 50}, {0.3, 50}, {0.7, 50}}, {}},
        // Fewer than two windows of points are never cut.
        {"99 points", {{0.5, 50}, {0.15, 49}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Record> points = signal(c.levels, 3);
        ContaminationModel::ContaminationSegmentation s;
        s.segment(points);
        ASSERT_EQ(s.candidates.size(), c.cuts.size()) << testing::PrintToString(s.candidates);
        for (size_t i = 0; i < c.cuts.size(); ++i) EXPECT_NEAR(s.candidates[i], c.cuts[i], 5);
        ASSERT_EQ(s.segments.size(), c.cuts.size() + 1);
        EXPECT_EQ(s.segments.front().start, 0);
        EXPECT_EQ(s.segments.back().end, int32_t(points.size()));
        for (size_t i = 1; i < s.segments.size(); ++i) EXPECT_EQ(s.segments[i].start, s.segments[i - 1].end);
        // The same points give the same cuts (the generator starts afresh).
        const std::vector<int32_t> first = s.candidates;
        s.segment(points);
        EXPECT_EQ(s.candidates, first);
    }
}

TEST(ContaminationSegmentation, PenaltyOfTheNumberOfCuts)
{
    // One step in 500 points.  Keeping its cut saves some cost G; the
    // penalty of one cut is alpha + beta x ln(n / 1).  So the cut goes at
    // alpha = G with beta 0 and at beta = G / ln n with alpha 0: the two
    // thresholds differ by the factor ln 500.
    const std::vector<Record> points = signal({{0.45, 250}, {0.15, 250}}, 3);
    auto cuts = [&](double alpha, double beta) {
        ContaminationModel::ContaminationSegmentation s;
        s.linearPenalty = alpha;
        s.logLinearPenalty = beta;
        s.segment(points);
        return s.candidates.size();
    };
    ASSERT_EQ(cuts(1, 1), 1u);
    auto threshold = [&](bool linear) {
        double lo = 0, hi = 1e6; // one cut at lo, none at hi
        for (int i = 0; i < 60; ++i) {
            const double mid = (lo + hi) / 2;
            (cuts(linear ? mid : 0, linear ? 0 : mid) >= 1 ? lo : hi) = mid;
        }
        return lo;
    };
    const double alpha = threshold(true), beta = threshold(false);
    ASSERT_GT(beta, 1.0);
    EXPECT_NEAR(alpha / beta, std::log(500.0), 1e-6);
}

TEST(ContaminationModelFit, DepthFilter)
{
    std::vector<Record> rs;
    for (int d : {12, 20, 30, 40, 10, 5}) rs.push_back(het(uint32_t(d), d / 2, d));
    ContaminationModel::filterDepth(rs, 10);
    std::vector<int32_t> kept;
    for (const Record& r : rs) kept.push_back(r.depth);
    EXPECT_EQ(kept, (std::vector<int32_t>{20, 30, 40}));

    // Bounds: above max(median / 2, minimum depth) and below 3 x mean, both
    // strict, over the depths above the minimum only.
    struct Case {
        std::vector<int> depths, kept;
    };
    for (const Case& c : std::vector<Case>{
             {{15, 16, 30, 30, 30, 40, 50}, {16, 30, 30, 30, 40, 50}},                          // median 30: lower 15
             {{20, 20, 20, 20, 20, 20, 20, 20, 20, 200}, {20, 20, 20, 20, 20, 20, 20, 20, 20}}, // upper 114
             {{20, 20, 20, 20, 20, 20, 20, 20, 20, 76}, {20, 20, 20, 20, 20, 20, 20, 20, 20, 76}}, // upper 76.8
             {{20, 20, 20, 20, 20, 20, 20, 20, 20, 78}, {20, 20, 20, 20, 20, 20, 20, 20, 20}},     // upper 77.4
             {{5, 5, 5, 5, 5, 14, 30, 30}, {30, 30}},      // median of 14, 30, 30: lower 15
             {{11, 11, 11, 11, 60}, {11, 11, 11, 11, 60}}, // lower max(5.5, 10) = 10
         }) {
        std::vector<Record> v;
        for (size_t i = 0; i < c.depths.size(); ++i) v.push_back(het(uint32_t(i + 1), c.depths[i] / 2, c.depths[i]));
        ContaminationModel::filterDepth(v, 10);
        std::vector<int> got;
        for (const Record& r : v) got.push_back(r.depth);
        EXPECT_EQ(got, c.kept) << testing::PrintToString(c.depths);
    }

    std::vector<Record> shallow{het(1, 2, 8), het(2, 5, 10)};
    ContaminationModel::filterDepth(shallow, 10);
    EXPECT_TRUE(shallow.empty());
    ContaminationModel::Contamination none(shallow);
    none.fit();
    none.estimate(none);
    EXPECT_EQ(none.contamination, 0.0);
    EXPECT_EQ(none.error, 1.0);
}

// Segments are matched to the counted records by contig and position: a
// homozygous site of chr1 never picks up chr2's record at the same position.
TEST(ContaminationModelFit, HomozygousSitesMatchByContigAndPosition)
{
    std::vector<Record> tumor;
    for (uint32_t i = 0; i < 800; ++i) tumor.push_back(het(1000 + i * 10, i % 2 == 0 ? 100 : 0, 200, "chr1"));
    ContaminationModel::Contamination h(tumor);
    h.fit();
    ASSERT_FALSE(h.segmentation.recordSegments.empty());
    // The counts: chr1 holds other sites without foreign reads; chr2 holds
    // sites at the positions of chr1's homozygous ones with a fifth of their
    // reads showing the other allele (too many for the fallback on low alt
    // fractions, which then sees chr1's sites only).
    std::vector<Record> counts;
    for (uint32_t i = 0; i < 10; ++i) counts.push_back(het(100 + i * 10, 0, 200, "chr1"));
    for (uint32_t i = 1; i < 800; i += 2) counts.push_back(het(1000 + i * 10, 40, 200, "chr2"));
    ContaminationModel::Contamination c(counts);
    c.errorRate = 0;
    h.estimate(c);
    EXPECT_LT(h.contamination, 0.05);
}

// The estimate is a fraction of the reads. Sites with no heterozygous
// record leave the homozygous-REF sites of low alt fraction: w = alt reads /
// (depth x population frequency), which passes 1 when the frequency lies
// below the sites' alt fraction and is then held at 1.
TEST(ContaminationModelFit, EstimateIsAFraction)
{
    struct Case {
        double af;
        int32_t alt, depth;
        double contamination;
    };
    for (const Case& c : std::vector<Case>{
             {0.5, 8, 100, 0.16},
             {0.1, 8, 100, 0.8},
             {0.08, 8, 100, 1.0},  // exactly all
             {0.05, 8, 100, 1.0},  // 1.6 by the counts
             {0.011, 9, 100, 1.0}, // 8.2 by the counts
         }) {
        std::vector<Record> rs;
        for (uint32_t i = 0; i < 20; ++i) {
            Record r = het(1000 + i * 100, c.alt, c.depth);
            r.alleleFrequency = c.af;
            rs.push_back(r);
        }
        ContaminationModel::Contamination m(rs);
        m.errorRate = 0;
        m.fit();
        EXPECT_TRUE(m.segmentation.recordSegments.empty());
        m.estimate(m);
        EXPECT_NEAR(m.contamination, c.contamination, 1e-12) << "AF " << c.af;
        // The ratio the counts gave, for the run's warning.
        EXPECT_NEAR(m.countedContamination, c.alt / (c.depth * c.af), 1e-12) << "AF " << c.af;
        EXPECT_TRUE(std::isfinite(m.error)) << "AF " << c.af;
    }
}

// The example tumor at the germline sites of its normal, with population
// frequencies of 0.05: heterozygous sites with few alt reads are taken for
// homozygous-REF ones and their reads call for a contamination of 2.67. The
// table holds 1 and the run says why.
TEST(ContaminationModelRun, EstimateHeldAtOneOnExampleTumor)
{
    for (const char* tool : {"bcftools", "bgzip", "tabix"})
        if (!testutil::haveTool(tool)) GTEST_SKIP() << tool << " missing";
    const std::string ex = std::string(RAVELITH_SOURCE_DIR) + "/example/";
    testutil::TempDir dir{"rv_contam_held"};
    const std::string pop = dir / "pop.vcf.gz";
    ASSERT_EQ(testutil::run("bcftools view --no-version -T " + ex + "truth.vcf.gz " + ex +
                            "population.vcf.gz | sed '/^#/!s/AF=[^;]*/AF=0.05/' | bgzip > " + pop +
                            " && tabix -f -p vcf " + pop),
              0);
    const auto r =
        testutil::runDriver({"-t", "2", "-r", ex + "ref.fa", "-i", ex + "tumor.bam", "--algo", "ContaminationModel",
                             "--tumor_sample", "TUMOR", "-v", pop, dir / "contamination.tsv"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = testutil::lines(testutil::slurp(dir / "contamination.tsv"));
    ASSERT_EQ(rows.size(), 2u);
    const auto f = testutil::split(rows[1], '\t');
    ASSERT_EQ(f.size(), 3u) << rows[1];
    EXPECT_EQ(f[1], "1");
    EXPECT_NE(r.err.find("give a contamination of 2.66667, more than all reads; 1 is written"), std::string::npos)
        << r.err;
}

// The example pair over its population VCF, and over the same file with
// every record written twice: a record repeated as it is counts once, so
// both give the same tables (never an estimate of 0 from no site at all).
// A position of two different records stays unused.
TEST(ContaminationModelRun, RepeatedRecordsCountOnce)
{
    for (const char* tool : {"bgzip", "tabix"})
        if (!testutil::haveTool(tool)) GTEST_SKIP() << tool << " missing";
    const std::string ex = std::string(RAVELITH_SOURCE_DIR) + "/example/";
    testutil::TempDir dir{"rv_contam_twice"};
    const std::string twice = dir / "twice.vcf.gz", other = dir / "other.vcf.gz";
    ASSERT_EQ(testutil::run("(zcat " + ex + "population.vcf.gz | grep '^#'; zcat " + ex +
                            "population.vcf.gz | grep -v '^#' | awk '{ print; print }') | bgzip > " + twice +
                            " && tabix -f -p vcf " + twice),
              0);
    // Each record followed by one of another ALT at its position.
    ASSERT_EQ(testutil::run("(zcat " + ex + "population.vcf.gz | grep '^#'; zcat " + ex +
                            "population.vcf.gz | grep -v '^#' | awk -F'\t' -v OFS='\t' '{ print; $5 = ($5 == \"G\" "
                            "? \"T\" : \"G\"); print }') | bgzip > " +
                            other + " && tabix -f -p vcf " + other),
              0);
    std::map<std::string, std::string> tables;
    for (const std::string& pop : {ex + "population.vcf.gz", twice, other}) {
        const std::string out = dir / "c.tsv", seg = dir / "s.tsv";
        const auto r =
            testutil::runDriver({"-t", "2", "-r", ex + "ref.fa", "-i", ex + "tumor.bam", "-i", ex + "germline.bam",
                                 "--algo", "ContaminationModel", "--tumor_sample", "TUMOR", "--normal_sample", "EX3",
                                 "-v", pop, "--tumor_segments", seg, out});
        ASSERT_EQ(r.status, 0) << r.err;
        tables[pop] = testutil::slurp(out) + testutil::slurp(seg);
    }
    const std::string& once = tables[ex + "population.vcf.gz"];
    EXPECT_EQ(once.find("TUMOR\t0\t1\n"), std::string::npos) << once;
    EXPECT_GT(testutil::lines(once).size(), 4u) << "segments of the example: " << once;
    EXPECT_EQ(tables[twice], once);
    EXPECT_NE(tables[other].find("TUMOR\t0\t1\n"), std::string::npos) << tables[other];
}

TEST(ContaminationModelTables, WritersKeepTheirFormats)
{
    testutil::TempDir dir;
    std::vector<Record> rs{het(99, 3, 10), het(199, 0, 0)};
    rs[0].otherAltCount = 1;
    rs[0].alleleFrequency = 0.00005;
    Record lowOnly = het(299, 0, 0);
    lowOnly.lowQualityCount = 2;
    rs.push_back(lowOnly);
    FILE* f = std::fopen(dir.file("p.tsv").c_str(), "w");
    ASSERT_TRUE(ContaminationModel::writePileup(f, "T", rs));
    std::fclose(f);
    EXPECT_EQ(testutil::slurp(dir.file("p.tsv")),
              "#<METADATA>SAMPLE=T\ncontig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency\n"
              "chr1\t100\t7\t3\t1\t5e-05\nchr1\t300\t0\t0\t0\t0.1\n");

    ContaminationModel::Contamination m({het(1000, 20, 60), het(4999, 20, 60)});
    m.segmentation.recordSegments = {{het(1000, 20, 60), het(4999, 20, 60)}};
    m.minorFractions = {0.31};
    m.contamination = 0.02;
    m.error = 0.001;
    f = std::fopen(dir.file("s.tsv").c_str(), "w");
    ASSERT_TRUE(ContaminationModel::writeSegments(m, "T", f));
    ASSERT_TRUE(ContaminationModel::writeContamination(m, "T", f));
    std::fclose(f);
    EXPECT_EQ(testutil::slurp(dir.file("s.tsv")),
              "#<METADATA>SAMPLE=T\ncontig\tstart\tend\tminor_allele_fraction\nchr1\t1001\t5000\t0.31\n"
              "sample\tcontamination\terror\nT\t0.02\t0.001\n");
}

} // namespace

namespace {

class ContaminationModelSimulation : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* tool : {"art_illumina", "bwa", "samtools", "bgzip", "tabix", "bcftools"})
            if (!testutil::haveTool(tool)) GTEST_SKIP() << tool << " missing";
        ASSERT_TRUE(testutil::copySharedData(
            "contamination_sim_v2",
            [](const std::string& d) {
                const std::string script =
                    std::string(RAVELITH_SOURCE_DIR) + "/variant/test/algo/contamination/simulate_contamination.py";
                return testutil::run("python3 " + script + " " + d + " 600000 30 7 0 1 2 5 10") == 0;
            },
            dir.path))
            << "the simulation failed";
    }
    testutil::SpawnResult model(const std::string& bam, const std::vector<std::string>& extra)
    {
        std::vector<std::string> args{"-t",
                                      "2",
                                      "-r",
                                      dir / "ref.fa",
                                      "-i",
                                      dir / bam,
                                      "--algo",
                                      "ContaminationModel",
                                      "--tumor_sample",
                                      "S",
                                      "-v",
                                      dir / "pop.vcf.gz"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(dir / "contamination.tsv");
        return testutil::runDriver(args);
    }
    testutil::TempDir dir{"rv_contam_model"};
};

// The tumor pileup against samtools mpileup at the same sites: every base of
// mapping quality 50 or more, duplicates, secondary, supplementary and
// QC-failed reads left out, overlapping mates both counted.
TEST_F(ContaminationModelSimulation, PileupMatchesSamtools)
{
    const auto r = model("mix_0.bam", {"--tumor_pileup", dir / "pileup.tsv"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> rows = testutil::lines(testutil::slurp(dir / "pileup.tsv"));
    ASSERT_GT(rows.size(), 1000u);
    EXPECT_EQ(rows[0], "#<METADATA>SAMPLE=S");
    std::string positions;
    std::map<std::string, std::vector<std::string>> ours;
    for (size_t i = 2; i < rows.size(); ++i) {
        const std::vector<std::string> f = testutil::split(rows[i], '\t');
        ASSERT_EQ(f.size(), 6u);
        positions += f[0] + "\t" + f[1] + "\n";
        ours[f[1]] = f;
    }
    testutil::writeFile(dir / "sites.txt", positions);
    // REF and ALT of each site from the population VCF.
    const std::string alleles = testutil::output("bcftools query -f '%POS\\t%REF\\t%ALT\\n' " + dir / "pop.vcf.gz");
    std::map<std::string, std::pair<char, char>> refAlt;
    for (const std::string& l : testutil::lines(alleles)) {
        const std::vector<std::string> f = testutil::split(l, '\t');
        if (f.size() == 3) refAlt[f[0]] = {f[1][0], f[2][0]};
    }
    const std::string pile =
        testutil::output("samtools mpileup -A -B -x -Q 0 -q 50 --ff UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY -f " +
                         dir / "ref.fa" + " -l " + dir / "sites.txt " + dir / "mix_0.bam 2>/dev/null");
    size_t compared = 0, equal = 0;
    for (const std::string& l : testutil::lines(pile)) {
        const std::vector<std::string> f = testutil::split(l, '\t');
        if (f.size() < 5 || ours.count(f[1]) == 0) continue;
        const auto [ref, alt] = refAlt[f[1]];
        int r0 = 0, a0 = 0, o0 = 0;
        const std::string& s = f[4];
        for (size_t i = 0; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '^') {
                ++i;
                continue;
            }
            if (c == '+' || c == '-') {
                size_t j = i + 1;
                int n = 0;
                while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) n = n * 10 + (s[j++] - '0');
                i = j + size_t(n) - 1;
                continue;
            }
            const char b = c == '.' || c == ',' ? ref : char(std::toupper(static_cast<unsigned char>(c)));
            if (b == ref)
                ++r0;
            else if (b == alt)
                ++a0;
            else if (b == 'A' || b == 'C' || b == 'G' || b == 'T')
                ++o0;
        }
        ++compared;
        const std::vector<std::string>& o = ours[f[1]];
        if (std::to_string(r0) == o[2] && std::to_string(a0) == o[3] && std::to_string(o0) == o[4])
            ++equal;
        else if (compared - equal <= 5)
            ADD_FAILURE() << "position " << f[1] << ": samtools " << r0 << "/" << a0 << "/" << o0 << ", ours " << o[2]
                          << "/" << o[3] << "/" << o[4];
    }
    EXPECT_GT(compared, 1000u);
    EXPECT_EQ(equal, compared);
}

// Mixtures of two individuals: the estimate lies within one percentage point
// of the truth; the table has its header and one line.
TEST_F(ContaminationModelSimulation, MixturesOfTwoIndividuals)
{
    for (double pct : {0.0, 2.0, 5.0}) {
        char bam[64];
        std::snprintf(bam, sizeof bam, "mix_%g.bam", pct);
        const auto r = model(bam, {"--tumor_segments", dir / "segments.tsv"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> rows = testutil::lines(testutil::slurp(dir / "contamination.tsv"));
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0], "sample\tcontamination\terror");
        const std::vector<std::string> f = testutil::split(rows[1], '\t');
        ASSERT_EQ(f.size(), 3u);
        EXPECT_EQ(f[0], "S");
        const double estimate = 100 * std::atof(f[1].c_str());
        EXPECT_NEAR(estimate, pct, 1.0) << rows[1];
        std::printf("contamination %g%%: estimate %.3f%% (error %s)\n", pct, estimate, f[2].c_str());
        const std::vector<std::string> segs = testutil::lines(testutil::slurp(dir / "segments.tsv"));
        ASSERT_GE(segs.size(), 3u);
        EXPECT_EQ(segs[0], "#<METADATA>SAMPLE=S");
    }
}

TEST_F(ContaminationModelSimulation, CommandLineErrors)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--min_af", "0.2", "--max_af", "0.2"}, "max_af 0.2 has to be larger than min_af 0.2"},
        {{"--normal_sample", "S"}, "ContaminationModel: Normal sample name not found: S."},
        {{"--min_depth", "-1"}, "min_depth value -1 is not an integer >= 0."},
        {{"--max_af", "2"}, "max_af value 2 is out of range [0.000000, 1.000000]."},
    };
    testutil::writeFile(dir / "contamination.tsv", "earlier\n");
    for (const Case& c : cases) {
        const auto r = model("mix_0.bam", c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Nothing is opened before the run has its results.
        EXPECT_EQ(testutil::slurp(dir / "contamination.tsv"), "earlier\n");
    }
}

// A population frequency that is no fraction names the file and the record;
// a VCF none of whose records has one is refused rather than estimated as 0.
TEST_F(ContaminationModelSimulation, PopulationFrequenciesAreChecked)
{
    struct Case {
        const char* sed;
        const char* message;
    };
    const Case cases[] = {
        {"s/AF=[^;]*/AF=abc/", "AF \"abc\" of the record at chr"},
        {"s/AF=[^;]*/AF=nan/", "AF \"nan\" of the record at chr"},
        {"s/AF=[^;]*/AF=-0.1/", "AF \"-0.1\" of the record at chr"},
        {"s/AF=[^;]*/AF=1.5/", "AF \"1.5\" of the record at chr"},
        {"s/AF=[^;]*;//", "SNV records met in population VCF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sed);
        const std::string bad = dir / "bad_pop.vcf.gz";
        ASSERT_EQ(testutil::run("zcat " + dir / "pop.vcf.gz" + " | sed '/^#/!" + c.sed + "' | bgzip > " + bad +
                                " && tabix -f -p vcf " + bad),
                  0);
        const auto r = model("mix_0.bam", {"-v", bad});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
    }
}

} // namespace

namespace {

// The tumor of the copy-number pair (a copy-neutral loss of heterozygosity
// and a one-copy gain on chr1, a one-copy loss on chr2, purity 0.8): the
// segmentation table cuts at every event edge and nowhere else, each
// segment with the minor allele fraction the tumor reads show there; the
// table is the same with and without the normal, and the uncontaminated
// tumor's estimate stays below half a percent.
TEST(ContaminationModelCopyNumber, SegmentsSplitAtTheEventEdges)
{
    const std::string missing = testutil::cnvPairTools(), index = testutil::missingTools({"bgzip", "tabix"});
    testutil::requireSetup(missing.empty() || index.empty() ? missing + index : missing + ", " + index, "");
    if (testing::Test::IsSkipped()) return;
    const std::string sim = testutil::cnvPair();
    ASSERT_FALSE(sim.empty()) << "bench/simulate_cnv_pair.sh failed";
    testutil::TempDir dir("rv_contam_cnv");
    // Population sites: the pair's germline SNPs and sites where it has
    // none, allele frequencies inside the default window.
    ASSERT_EQ(testutil::run("python3 " + std::string(RAVELITH_SOURCE_DIR) + "/bench/population_vcf.py " + sim +
                            "/ref.fa " + sim + "/germline.vcf " + dir / "pop.vcf && bgzip " + dir / "pop.vcf" +
                            " && tabix -p vcf " + dir / "pop.vcf.gz"),
              0);
    struct Segment {
        std::string contig;
        uint32_t start, end;
        double fraction;
    };
    auto run = [&](bool withNormal) {
        std::vector<std::string> args{"-t",
                                      "2",
                                      "-r",
                                      sim + "/ref.fa",
                                      "-i",
                                      sim + "/tumor.bam",
                                      "-i",
                                      sim + "/normal.bam",
                                      "--algo",
                                      "ContaminationModel",
                                      "--tumor_sample",
                                      "TUMOR",
                                      "-v",
                                      dir / "pop.vcf.gz",
                                      "--tumor_segments",
                                      dir / "segments.tsv"};
        if (withNormal) args.insert(args.end(), {"--normal_sample", "NORMAL"});
        args.push_back(dir / "contamination.tsv");
        const auto r = testutil::runDriver(args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> c = testutil::lines(testutil::slurp(dir / "contamination.tsv"));
        EXPECT_EQ(c.size(), 2u);
        if (c.size() == 2) {
            EXPECT_LT(std::atof(testutil::split(c[1], '\t').at(1).c_str()), 0.005) << c[1];
        }
        const std::string table = testutil::slurp(dir / "segments.tsv");
        std::vector<Segment> segs;
        for (const std::string& l : testutil::lines(table)) {
            if (l[0] == '#' || l.rfind("contig", 0) == 0) continue;
            const std::vector<std::string> f = testutil::split(l, '\t');
            EXPECT_EQ(f.size(), 4u) << l;
            if (f.size() == 4)
                segs.push_back({f[0], uint32_t(std::stoul(f[1])), uint32_t(std::stoul(f[2])), std::stod(f[3])});
        }
        return std::make_pair(table, segs);
    };
    const auto [table, segs] = run(true);
    // The truth: each event's 0-based [start, end) and the minor allele
    // fraction of the tumor reads inside it; 0.5 elsewhere.
    struct Event {
        std::string contig;
        uint32_t start, end;
        double fraction;
    };
    std::vector<Event> events;
    for (const std::string& l : testutil::lines(testutil::slurp(sim + "/events.tsv"))) {
        if (l[0] == '#') continue;
        const std::vector<std::string> f = testutil::split(l, '\t');
        events.push_back({f[0], uint32_t(std::stoul(f[1])), uint32_t(std::stoul(f[2])), std::stod(f[5])});
    }
    ASSERT_EQ(events.size(), 3u);
    // Two segments around each edge meet within 2 kb of it (about 15 SNPs
    // of the simulation): the cut lies between the last het site of one
    // segment and the first of the next.
    std::vector<std::pair<std::string, uint32_t>> edges, cuts;
    for (const Event& e : events) edges.insert(edges.end(), {{e.contig, e.start}, {e.contig, e.end}});
    for (size_t i = 1; i < segs.size(); ++i)
        if (segs[i].contig == segs[i - 1].contig)
            cuts.push_back({segs[i].contig, (segs[i - 1].end + segs[i].start) / 2});
    ASSERT_EQ(cuts.size(), edges.size()) << table;
    for (size_t i = 0; i < edges.size(); ++i) {
        EXPECT_EQ(cuts[i].first, edges[i].first) << table;
        EXPECT_LT(std::abs(int64_t(cuts[i].second) - int64_t(edges[i].second)), 2000)
            << edges[i].first << ":" << edges[i].second << "\n"
            << table;
    }
    // Each segment's fraction is that of the event its middle lies in. In
    // the loss of heterozygosity half the sites fall below the heterozygous
    // band (alt fraction 0.1), so the fit sees the upper half: up to 0.03
    // above.
    for (const Segment& s : segs) {
        double truth = 0.5;
        for (const Event& e : events)
            if (e.contig == s.contig && e.start <= (s.start + s.end) / 2 && (s.start + s.end) / 2 < e.end)
                truth = e.fraction;
        EXPECT_NEAR(s.fraction, truth, 0.035) << s.contig << ":" << s.start << "-" << s.end;
    }
    // Tumor-only: the same tumor segments.
    EXPECT_EQ(run(false).first, table);
}

} // namespace
