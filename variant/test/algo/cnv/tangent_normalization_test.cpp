// Tangent normalisation against a hand-made one-eigen-sample panel, the
// normalised table, and the search for samples uneven within a contig.
#include "algo/cnv/tangent_normalization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "algo/cnv/order_stats.h"
#include "algo/cnv/pon_file.h"
#include "base/error.h"
#include "support/test_util.h"

namespace {

// Eight targets on chr1 and one eigen-sample u (unit length, orthogonal to
// the constant profile).
class TangentTest : public testutil::TempDirTest {
protected:
    void SetUp() override
    {
        for (int i = 0; i < 8; ++i) {
            targets.push_back(Target{"chr1", static_cast<uint32_t>(99 + 1000 * i),
                                     static_cast<uint32_t>(300 + 1000 * i), 0, "T" + std::to_string(i)});
            list.push_back(&targets.back());
        }
        u = {1, -1, 1, -1, 1, -1, 1, -1};
        for (double& x : u) x /= std::sqrt(8.0);
        panel = std::make_unique<PanelOfNormals>(8, 1, 1, 1, std::vector<double>(8, 0.0), std::vector<double>{1.0}, u,
                                                 u, list);
    }

    // A matrix of counts, one column per profile, named A, B, ...
    std::unique_ptr<TargetWeightMatrix> counts(const std::vector<std::vector<double>>& columns)
    {
        auto m = std::make_unique<TargetWeightMatrix>(8, static_cast<int32_t>(columns.size()));
        for (size_t c = 0; c < columns.size(); ++c)
            for (int r = 0; r < 8; ++r) m->set(r, static_cast<int32_t>(c), columns[c][r]);
        m->targets = list;
        for (size_t c = 0; c < columns.size(); ++c) m->sampleNames.push_back(kNames[c]);
        return m;
    }

    static constexpr const char* kNames[] = {"A", "B", "C"};
    std::deque<Target> targets;
    std::vector<const Target*> list;
    std::vector<double> u;
    std::unique_ptr<PanelOfNormals> panel;
};

TEST_F(TangentTest, RemovesThePanelsPatternOnly)
{
    // A: 100 x 2^(0.8 u_i sqrt 8), the panel's pattern alone; B: the same
    // pattern plus a gain on the last two targets.
    std::vector<double> a, b;
    for (int i = 0; i < 8; ++i) {
        a.push_back(100 * std::exp2(0.8 * (i % 2 ? -1 : 1)));
        b.push_back(a.back() * (i >= 6 ? 2 : 1));
    }
    auto m = counts({a, b});
    const std::unique_ptr<TangentResult> result = tangentNormalize(*m, *panel);
    ASSERT_EQ(result->tangentNormals->rows, 8);
    ASSERT_EQ(result->tangentNormals->cols, 2);
    EXPECT_EQ(result->betaHats->rows, 1);
    // A's log ratios vary by 1.6 before and are flat after.
    double spreadBefore = 0, spreadAfter = 0;
    for (int i = 0; i < 8; ++i) {
        spreadBefore = std::max(spreadBefore, std::fabs(result->preTangent->get(i, 0) - result->preTangent->get(0, 0)));
        spreadAfter =
            std::max(spreadAfter, std::fabs(result->tangentNormals->get(i, 0) - result->tangentNormals->get(0, 0)));
    }
    EXPECT_NEAR(spreadBefore, 1.6, 1e-9);
    EXPECT_LT(spreadAfter, 1e-9);
    // B keeps its gain: the last two targets stand one log2 unit above the
    // first six.
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(result->tangentNormals->get(i, 1), result->tangentNormals->get(0, 1), 1e-9) << i;
        EXPECT_NEAR(result->tangentNormals->get(6 + i % 2, 1) - result->tangentNormals->get(i, 1), 1.0, 1e-9) << i;
    }
    // The input is not changed; the result holds a copy.
    EXPECT_EQ(m->get(0, 0), a[0]);
    EXPECT_EQ(result->counts->get(7, 1), b[7]);

    // Rows that are not the panel's.
    auto shorter = counts({a});
    shorter->removeRow(0);
    try {
        tangentNormalize(*shorter, *panel);
        ADD_FAILURE() << "normalised against a panel of other targets";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Error: Invalid matrix dimension.");
    }
}

TEST_F(TangentTest, FlooredValuesStayOutOfTheProjection)
{
    // Target 0 holds a billionth of a billionth of the mean.
    std::vector<double> a = {1e-16, 90, 110, 100, 95, 105, 100, 100};
    auto m = counts({a});
    const std::unique_ptr<TangentResult> result = tangentNormalize(*m, *panel);
    const TargetWeightMatrix& pre = *result->preTangent;
    double mean = 0;
    for (double x : a) mean += x / 8;
    std::vector<double> logs;
    for (double x : a) logs.push_back(x / mean < 1e-9 ? -29.897352853986263 : std::log2(x / mean));
    const double median = medianOfCopy(logs.data(), 8);
    double beta = 0;
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(pre.get(i, 0), logs[i] - median, 1e-12) << i;
        if (i > 0) beta += u[i] * (logs[i] - median);
    }
    EXPECT_NEAR(result->betaHats->get(0, 0), beta, 1e-12);
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(result->tangentNormals->get(i, 0), logs[i] - median - u[i] * beta, 1e-12) << i;
}

TEST_F(TangentTest, TableNamesEverySample)
{
    auto m = counts({std::vector<double>(8, 10.0), std::vector<double>(8, 20.0), std::vector<double>(8, 5.0)});
    const std::unique_ptr<TangentResult> result = tangentNormalize(*m, *panel);
    result->write(path("out"));
    const std::vector<std::string> lines = testutil::lines(testutil::slurp(path("out.tn.tsv")));
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "contig\tstart\tstop\tname\tA\tB\tC");
    EXPECT_EQ(lines[1], "chr1\t100\t300\tT0\t0\t0\t0");
    EXPECT_FALSE(testutil::fileExists(path("out.betaHats.txt")));
    cnvDebugLevel = 1;
    result->write(path("dbg"));
    cnvDebugLevel = 0;
    EXPECT_EQ(testutil::slurp(path("dbg.betaHats.txt")), "0\t0\t0\n");
    EXPECT_EQ(testutil::lines(testutil::slurp(path("dbg.preTangent.txt")))[0], lines[0]);
}

// Tangent normals of the given contigs (one per target) and columns.
TangentResult result(std::deque<Target>& store, const std::vector<const char*>& contigs,
                     const std::vector<std::vector<double>>& columns, const std::vector<const char*>& names)
{
    TangentResult r;
    const int32_t rows = static_cast<int32_t>(contigs.size()), cols = static_cast<int32_t>(columns.size());
    r.tangentNormals = std::make_unique<RowMajorMatrix>(rows, cols);
    r.counts = std::make_unique<TargetWeightMatrix>(rows, cols);
    for (int32_t i = 0; i < rows; ++i) {
        store.push_back(Target{contigs[i], static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1), 0, ""});
        r.counts->targets.push_back(&store.back());
        for (int32_t c = 0; c < cols; ++c) r.tangentNormals->set(i, c, columns[c][i]);
    }
    r.counts->sampleNames = names;
    return r;
}

TEST(FindSuspiciousSamples, RunsQuartersAndOneReportPerSample)
{
    std::deque<Target> store;
    // chr1 has 2 targets, chr2 10: the first run is chr1's two targets and
    // chr2's first two, reported as chr1; the next starts at chr2's third.
    std::vector<const char*> contigs = {"chr1", "chr1"};
    for (int i = 0; i < 10; ++i) contigs.push_back("chr2");
    const std::vector<double> flat(12, 0.0);
    std::vector<double> early = flat, late = flat, both = flat;
    early[0] = early[1] = 1;  // the first quarter of the first run (one target each)
    late[10] = late[11] = -1; // the last quarter of the second run (two targets)
    both[0] = 1;
    both[10] = both[11] = 1;
    const TangentResult r = result(store, contigs, {both, flat, early, late}, {"S0", "S1", "S2", "S3"});
    testing::internal::CaptureStderr();
    const std::vector<const char*> found = findSuspiciousSamples(r);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.end()), (std::vector<std::string>{"S0", "S2", "S3"}));
    EXPECT_EQ(err, "Sample #0 S0 is suspicious at contig chr1 with partial median 1 larger than 0.12.\n"
                   "Sample #2 S2 is suspicious at contig chr1 with partial median 1 larger than 0.12.\n"
                   "Sample #3 S3 is suspicious at contig chr2 with partial median -0.5 larger than 0.12.\n");

    // A last target alone on its contig ends the run before it (and takes
    // its last quarter); a deviation within 0.12 is not reported.
    std::deque<Target> store2;
    std::vector<double> last(4, 0.0), small(4, 0.0), flat4(4, 0.0);
    last[3] = 3;
    small[0] = small[1] = std::log2(1.1);
    const TangentResult lone = result(store2, {"chr1", "chr1", "chr1", "chr2"}, {last, small, flat4}, {"L", "S", "F"});
    testing::internal::CaptureStderr();
    const std::vector<const char*> found2 = findSuspiciousSamples(lone);
    const std::string err2 = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::vector<std::string>(found2.begin(), found2.end()), (std::vector<std::string>{"L"})) << err2;
    EXPECT_EQ(err2, "Sample #0 L is suspicious at contig chr1 with partial median 7 larger than 0.12.\n");

    TangentResult unnamed = result(store2, {"chr1"}, {flat, flat}, {"only"});
    EXPECT_THROW(findSuspiciousSamples(unnamed), InvalidArgument);
}

} // namespace
