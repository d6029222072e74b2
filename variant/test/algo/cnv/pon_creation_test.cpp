// The numerical steps of panel creation on small hand-made matrices: the
// median filter with its rounding and threshold, the quality control, and
// the decomposition into a panel.
#include "algo/cnv/pon_creation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "algo/cnv/order_stats.h"
#include "algo/cnv/pon_file.h"
#include "base/error.h"

namespace {

struct Table {
    std::deque<Target> targets;
    std::deque<std::string> names;
    std::unique_ptr<TargetWeightMatrix> m;

    explicit Table(std::vector<std::vector<double>> rows)
    {
        const int32_t r = static_cast<int32_t>(rows.size()), c = static_cast<int32_t>(rows[0].size());
        m = std::make_unique<TargetWeightMatrix>(r, c, std::move(rows));
        for (int32_t i = 0; i < r; ++i) {
            targets.push_back(Target{"chr1", static_cast<uint32_t>(100 * i), static_cast<uint32_t>(100 * i + 50), 0,
                                     "T" + std::to_string(i + 1)});
            m->targets.push_back(&targets.back());
        }
        for (int32_t j = 0; j < c; ++j) {
            names.push_back("S" + std::to_string(j + 1));
            m->sampleNames.push_back(names.back().c_str());
        }
    }
    std::vector<std::string> targetNames() const
    {
        std::vector<std::string> out;
        for (const Target* t : m->targets) out.push_back(t->name);
        return out;
    }
    std::vector<std::string> sampleNames() const { return {m->sampleNames.begin(), m->sampleNames.end()}; }
};

TEST(FilterTargetsByMedian, DropsLowTargetsAndDividesTheOthers)
{
    // Row medians 1, 2, 3 and 4: the 25th percentile lies at 1.25.
    Table t({{1, 1, 5}, {2, 0.5, 2}, {3, 3, 3}, {4, 10, 4}});
    testing::internal::CaptureStderr();
    const std::vector<double> factors = filterTargetsByMedian(*t.m, 25);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Removed 1 out of 4 targets with low medians below threshold 1.25.\n");
    EXPECT_EQ(factors, (std::vector<double>{2, 3, 4}));
    EXPECT_EQ(t.targetNames(), (std::vector<std::string>{"T2", "T3", "T4"}));
    EXPECT_EQ(t.m->rowData, (std::vector<std::vector<double>>{{1, 0.25, 1}, {1, 1, 1}, {1, 2.5, 1}}));
}

TEST(FilterTargetsByMedian, RoundsFractionsToFourDigits)
{
    // Nothing is below the minimum (percentile 0): each row is divided by
    // its rounded median.
    Table t({{0.000123456, 0.000123456, 0.000123456},
             {5e-10, 5e-10, 5e-10},
             {0.987654, 0.987654, 1e-11},
             {1.23456, 1.23456, 1.23456},
             {2, 2, 2}});
    const std::vector<double> factors = filterTargetsByMedian(*t.m, 0);
    ASSERT_EQ(factors.size(), 5u);
    EXPECT_DOUBLE_EQ(factors[0], 0.0001235);
    EXPECT_DOUBLE_EQ(factors[1], 5e-10);
    EXPECT_DOUBLE_EQ(factors[2], 0.9877);
    EXPECT_DOUBLE_EQ(factors[3], 1.235);
    // 1e-11 counts as no reads.
    EXPECT_EQ(t.m->rowData[2][2], 0.0);
}

TEST(FilterTargetsByMedian, TargetsWithoutReadsAreRemovedNotDividedByZero)
{
    // Two of five medians are 0, so the 25th percentile is 0 too.
    Table t({{0, 0, 1}, {0, 0, 0}, {1, 2, 3}, {2, 2, 2}, {3, 3, 3}});
    testing::internal::CaptureStderr();
    const std::vector<double> factors = filterTargetsByMedian(*t.m, 25);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: 2 targets have a median of 0"), std::string::npos) << err;
    EXPECT_EQ(factors, (std::vector<double>{2, 2, 3}));
    EXPECT_EQ(t.targetNames(), (std::vector<std::string>{"T3", "T4", "T5"}));
    for (const auto& row : t.m->rowData)
        for (double v : row) EXPECT_TRUE(std::isfinite(v));

    Table none({{0, 0, 1}, {0, 0, 0}, {0, 1, 0}, {0, 0, 0}, {0, 0, 0}});
    testing::internal::CaptureStderr();
    EXPECT_THROW(filterTargetsByMedian(*none.m, 25), RuntimeError);
    testing::internal::GetCapturedStderr();
}

TEST(QualityControl, RemovesImputesTruncatesAndCentres)
{
    // Ten targets, five samples; S5 has three zeros (more than the 2 that
    // 20% of ten allows), T3 two zeros among S1-S4 (more than 25% of four),
    // T10 one zero, imputed with the median of its other values.
    std::vector<std::vector<double>> rows;
    for (int i = 0; i < 10; ++i) {
        const double t = 1 + 0.1 * i;
        rows.push_back({t, 1.1 * t, 0.9 * t, 1.2 * t, t});
    }
    rows[0][4] = rows[1][4] = rows[2][4] = 0;
    rows[2][0] = rows[2][1] = 0;
    rows[9][1] = 0;
    Table t(rows);
    testing::internal::CaptureStderr();
    t.m->qualityControl(20, 25, 0, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Removed 1 out of 5 samples with too many zeros (>2).\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Removed 1 out of 10 targets with too many zeros (>1).\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Removed 0 out of 4 samples with extreme medians"), std::string::npos) << err;
    EXPECT_NE(err.find("Imputed 1 elements with row medians.\n"), std::string::npos) << err;
    EXPECT_EQ(t.sampleNames(), (std::vector<std::string>{"S1", "S2", "S3", "S4"}));
    EXPECT_EQ(t.m->rows, 9);
    EXPECT_EQ(t.m->targets[2]->name, "T4");

    // Every column is log2 of its values over its median, all shifted by
    // the median of the column medians (0 here); columns are multiples of
    // one profile, so the rows are equal across samples, but for T10 of S2,
    // whose zero took the median of 1.9, 1.71 and 2.28.
    const std::vector<double> profile = {1, 1.1, 1.3, 1.4, 1.5, 1.6, 1.7, 1.8, 1.9};
    for (int32_t r = 0; r < t.m->rows; ++r)
        for (int32_t c = 0; c < 4; ++c) {
            const double expected = c == 1 && r == 8 ? std::log2(1.9 / 1.65) : std::log2(profile[r] / 1.5);
            EXPECT_NEAR(t.m->get(r, c), expected, 1e-12) << r << "," << c;
        }
    std::vector<double> medians = t.m->getColumnMedians();
    EXPECT_NEAR(medianInPlace(medians.data(), 4), 0.0, 1e-12);
}

TEST(QualityControl, TruncatesOutliersAndDropsExtremeSamples)
{
    std::vector<std::vector<double>> rows;
    for (int i = 0; i < 6; ++i) rows.push_back({1, 1.5, 2, 2.5, 100});
    rows[0][0] = 1e6;
    Table t(rows);
    testing::internal::CaptureStderr();
    // The medians 1, 1.5, 2, 2.5, 100: the 20th percentile (x = 1.2) lies
    // at 1.1, the 80th (x = 4.8) at 80.5, so S1 and S5 go.
    t.m->qualityControl(100, 100, 20, 10);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Removed 2 out of 5 samples with extreme medians (>80.5 or <1.1).\n"), std::string::npos) << err;
    EXPECT_EQ(t.sampleNames(), (std::vector<std::string>{"S2", "S3", "S4"}));
    for (const auto& row : t.m->rowData)
        for (double v : row) EXPECT_TRUE(std::isfinite(v));
}

// A rank-2 matrix of 12 targets and 5 samples.
std::vector<std::vector<double>> rankTwo()
{
    std::vector<std::vector<double>> rows;
    for (int i = 0; i < 12; ++i) {
        std::vector<double> row;
        for (int j = 0; j < 5; ++j)
            row.push_back(10 * std::sin(i + 1.0) * (j + 1) + 8 * std::cos(2.0 * i) * (j % 2 ? -1 : 2));
        rows.push_back(row);
    }
    return rows;
}

// a x b for column-major matrices.
std::vector<double> product(const ColumnMajorMatrix& a, const Matrix& b)
{
    std::vector<double> out(static_cast<size_t>(a.rows) * b.cols, 0.0);
    for (int32_t i = 0; i < a.rows; ++i)
        for (int32_t j = 0; j < b.cols; ++j)
            for (int32_t t = 0; t < a.cols; ++t) out[i + static_cast<size_t>(j) * a.rows] += a.get(i, t) * b.get(t, j);
    return out;
}

TEST(CreatePanelOfNormals, KeepsTheLeadingEigenSamplesWithTheirPseudoInverses)
{
    Table t(rankTwo());
    std::unique_ptr<PanelOfNormals> panel = t.m->createPanelOfNormals(0);
    EXPECT_EQ(panel->numTargets, 12);
    EXPECT_EQ(panel->numSamples, 5);
    EXPECT_EQ(panel->numSingularValues, 5);
    EXPECT_EQ(panel->numEigenSamples, 2);
    EXPECT_FALSE(panel->ownsData);
    EXPECT_EQ(panel->rawTargets, t.m->targets);
    ASSERT_EQ(panel->singularValues.size(), 5u);
    EXPECT_GT(panel->singularValues[1], 1.0);
    EXPECT_LT(panel->singularValues[2], 1e-9);

    // The matrix lies in the span of the reduced panel: reducedPon x
    // reducedPonPinv x A = A; and A x pinv(A) x A = A.
    const ColumnMajorMatrix a(RowMajorMatrix(12, 5, t.m->toRowMajorArray()));
    const ColumnMajorMatrix projector(12, 12, product(*panel->reducedPon, *panel->reducedPonPinv));
    const std::vector<double> projected = product(projector, a);
    const ColumnMajorMatrix pinvA(5, 5, product(*panel->logNormalsPinv, a));
    const std::vector<double> again = product(a, pinvA);
    for (size_t i = 0; i < a.data.size(); ++i) {
        EXPECT_NEAR(projected[i], a.data[i], 1e-9);
        EXPECT_NEAR(again[i], a.data[i], 1e-9);
    }
    // A chosen number of eigen-samples, at most the rank of the decomposition.
    EXPECT_EQ(t.m->createPanelOfNormals(1)->numEigenSamples, 1);
    EXPECT_EQ(t.m->createPanelOfNormals(9)->numEigenSamples, 5);

    Table zeros(std::vector<std::vector<double>>(6, std::vector<double>(3, 0.0)));
    try {
        zeros.m->createPanelOfNormals(0);
        ADD_FAILURE() << "an all-zero matrix was decomposed";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Failed to perform SVD on the target coverage matrix.");
    }
}

} // namespace
