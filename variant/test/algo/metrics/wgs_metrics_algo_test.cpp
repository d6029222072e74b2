// WgsMetricsAlgo: its command line, the statistics of the summary, the
// sensitivity estimate, and a run over a reference without territory.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/metrics/wgs_metrics_algo.h"
#include "support/test_util.h"

namespace {

const std::string kExample = std::string(RAVELITH_SOURCE_DIR) + "/example/";

TEST(WgsStats, MedianDeviationAndFractions)
{
    WgsMetricsOptions o;
    WgsStats s;
    s.genomeTerritory = 4;
    s.highQualityDepthHistogram = {0, 1, 1, 1, 1}; // depths 1, 2, 3, 4
    s.excludedMapq = 10;
    s.depthAtLeast[0] = 4;
    s.summarize(o);
    EXPECT_DOUBLE_EQ(s.meanCoverage, 2.5);
    EXPECT_DOUBLE_EQ(s.medianCoverage, 2.5);
    // Deviations 0.5, 0.5, 1.5, 1.5: the middle two truncate to 0 and 1.
    EXPECT_DOUBLE_EQ(s.madCoverage, 0.5);
    EXPECT_DOUBLE_EQ(s.excludedMapq, 0.5); // 10 of 10 + 10 bases
    EXPECT_DOUBLE_EQ(s.depthAtLeast[0], 1.0);
    EXPECT_DOUBLE_EQ(s.depthAtLeast[1], 0.0);

    // One position: no NaN standard deviation.
    WgsStats one;
    one.genomeTerritory = 1;
    one.highQualityDepthHistogram = {0, 0, 0, 0, 0, 0, 0, 1};
    one.summarize(o);
    EXPECT_DOUBLE_EQ(one.medianCoverage, 7);
    EXPECT_DOUBLE_EQ(one.sdCoverage, 0);

    // Territory but no reads: fractions 0, not NaN.  No territory: the raw
    // exclusion counts do not show as fractions.
    WgsStats empty, none;
    empty.genomeTerritory = 100;
    empty.highQualityDepthHistogram = {100};
    empty.summarize(o);
    none.excludedDupe = 500;
    none.summarize(o);
    for (const WgsStats* x : {&empty, &none}) {
        const std::string text = x->text(o);
        EXPECT_EQ(text.find("nan"), std::string::npos) << text;
        EXPECT_DOUBLE_EQ(x->excludedDupe, 0);
        EXPECT_DOUBLE_EQ(x->excludedTotal, 0);
    }
}

TEST(WgsStats, SummaryLineFormat)
{
    WgsMetricsOptions o;
    o.coverageCap = 3;
    o.baseQualHistogram = true;
    WgsStats s;
    s.genomeTerritory = 3000000;
    s.highQualityDepthHistogram = {2000000, 1000000, 0, 0};
    s.unfilteredBaseqHistogram = {0, 0, 0, 7};
    s.summarize(o);
    const auto lines = testutil::lines(s.text(o));
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[1].rfind("3000000\t0.33333\t", 0), 0u) << lines[1];
    EXPECT_EQ(lines[1].back(), '\t');
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "coverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t");
    EXPECT_EQ(lines[4], "0\t2000000\t0");
    EXPECT_EQ(lines[7], "3\t0\t7");
}

TEST(WgsStats, HetSensitivityIsReproducibleAndBounded)
{
    std::vector<double> w(41, 0.0), D(31, 0.0);
    w[30] = 0.5;
    w[40] = 0.5;
    D[30] = 1.0;
    const double a = theoreticalHetSensitivity(w, D, 2000, 3.0);
    EXPECT_EQ(a, theoreticalHetSensitivity(w, D, 2000, 3.0));
    EXPECT_GT(a, 0.99);
    EXPECT_LE(a, 1.0);
    EXPECT_EQ(theoreticalHetSensitivity(w, D, 0, 3.0), 0.0);
    std::vector<double> shallow(3, 0.0);
    shallow[2] = 1.0; // two reads: one alternative read is not enough
    EXPECT_LT(theoreticalHetSensitivity(w, shallow, 2000, 3.0), 0.8);
}

TEST(WgsMetricsRun, CommandLineAndATerritoryOfNs)
{
    testutil::TempDir tmp;
    const std::string ref = kExample + "ref.fa", bam = kExample + "reads.bam", out = tmp.file("w.txt");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--coverage_cap", "0", out}, "WgsMetricsAlgo: coverage_cap should be a positive number"},
        {{"--coverage_cap", "x", out}, "WgsMetricsAlgo: coverage_cap should be a positive number"},
        {{"--bogus", out}, "WgsMetricsAlgo: invalid option?"},
        {{"--include_unpaired", "TRUE", out}, "WgsMetricsAlgo: set true or false for argument include_unpaired"},
        {{}, "WgsMetricsAlgo: missing output file"},
        {{tmp.file("none/w.txt")}, "WgsMetricsAlgo: failed to create output file "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-r", ref, "-i", bam, "--algo", "WgsMetricsAlgo"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = testutil::runDriver(args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    auto help = testutil::runDriver({"-h", "--algo", "WgsMetricsAlgo"});
    EXPECT_NE(help.err.find("--coverage_cap"), std::string::npos) << help.err;

    // The example reference with every base N: no territory, every fraction 0.
    std::string fasta;
    for (const std::string& line : testutil::lines(testutil::slurp(ref))) {
        std::string l = line;
        if (!l.empty() && l[0] != '>')
            for (char& c : l) c = 'N';
        fasta += l + "\n";
    }
    testutil::writeFile(tmp.file("n.fa"), fasta);
    testutil::writeFile(tmp.file("n.fa.fai"), testutil::slurp(ref + ".fai"));
    auto r = testutil::runDriver(
        {"-t", "2", "-r", tmp.file("n.fa"), "-i", bam, "--algo", "WgsMetricsAlgo", "--coverage_cap=20", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = testutil::lines(testutil::slurp(out));
    ASSERT_EQ(lines.size(), 26u);
    EXPECT_EQ(lines[2], "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t");
    EXPECT_EQ(lines[5], "0\t0");
    EXPECT_EQ(lines[25], "20\t0");
}

} // namespace
