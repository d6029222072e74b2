// The matrices: the target-by-sample table's row edits and median caches,
// products and the text dump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/cnv/matrix.h"
#include "base/error.h"
#include "support/test_util.h"

namespace {

// Every target made here has 0 in its fourth field, so targets differ only in contig, start, stop
// and name.
Target target(const char* contig, uint32_t start, uint32_t stop, const char* name)
{
    return Target{contig, start, stop, 0, name};
}

// Rows A, B, C with values (1, 2), (3, 4), (5, 6).
class TableTest : public ::testing::Test {
protected:
    // SetUp runs before each test, so each test starts from the same 3 x 2 table. The target
    // pointers point at this fixture's own members and stay valid for the whole test.
    void SetUp() override
    {
        m = std::make_unique<TargetWeightMatrix>(3, 2, std::vector<std::vector<double>>{{1, 2}, {3, 4}, {5, 6}});
        m->targets = {&a, &b, &c};
        m->sampleNames = {"S1", "S2"};
    }
    Target a = target("chr1", 0, 100, "A"), b = target("chr1", 100, 200, "B"), c = target("chr2", 0, 50, "C");
    // X belongs to no row of the table and serves as the unknown target.
    Target x = target("chr3", 0, 10, "X");
    std::unique_ptr<TargetWeightMatrix> m;
};

// Rows follow the new list: B's values, then zeros for X, then A's values. The second A also gets
// zeros, so an existing row is handed out only once. Columns stay at 2, and the row medians are
// marked stale because the rows changed.
TEST_F(TableTest, SelectRowsReordersAndFillsUnknownAndRepeatedNames)
{
    m->selectRows({&b, &x, &a, &a});
    ASSERT_EQ(m->rows, 4);
    EXPECT_EQ(m->rowData, (std::vector<std::vector<double>>{{3, 4}, {0, 0}, {1, 2}, {0, 0}}));
    EXPECT_EQ(m->targets, (std::vector<const Target*>{&b, &x, &a, &a}));
    EXPECT_EQ(m->cols, 2);
    EXPECT_FALSE(m->rowMediansValid);
}

// With true, the list must hold the same targets in the same order; with false, the same set in
// any order. A list of another length fails, and so does a target named A whose stop differs, so
// rows are matched by coordinates and not by name alone.
TEST_F(TableTest, MatchRowsInOrderOrByName)
{
    EXPECT_TRUE(m->matchRows({&a, &b, &c}, true));
    EXPECT_TRUE(m->matchRows({&c, &a, &b}, false));
    EXPECT_FALSE(m->matchRows({&c, &a, &b}, true));
    EXPECT_FALSE(m->matchRows({&a, &b}, false));
    Target moved = target("chr1", 0, 101, "A");
    EXPECT_FALSE(m->matchRows({&moved, &b, &c}, false));

    // cnvDebugLevel is process-wide. At 1, the first mismatch (position 0, C against A) is printed
    // without a newline, and the level goes back to 0 afterwards so later tests print nothing.
    cnvDebugLevel = 1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m->matchRows({&c, &a, &b}, true));
    const std::string err = testing::internal::GetCapturedStderr();
    cnvDebugLevel = 0;
    EXPECT_EQ(err, "mismatch row: chr2:0-50 vs. chr1:0-100");
    // A matrix with no rows matches an empty list in either mode.
    TargetWeightMatrix empty(0, 2);
    EXPECT_TRUE(empty.matchRows({}, true));
    EXPECT_TRUE(empty.matchRows({}, false));
}

TEST_F(TableTest, MedianCachesFollowEdits)
{
    // The row medians are (1+2)/2 = 1.5, then 3.5 and 5.5. The column medians are the middle
    // values 3 and 4 of (1, 3, 5) and (2, 4, 6).
    m->computeMedians("all");
    EXPECT_EQ(m->getRowMedians(), (std::vector<double>{1.5, 3.5, 5.5}));
    EXPECT_EQ(m->getColumnMedians(), (std::vector<double>{3, 4}));
    // The remaining row medians stay current (a changed cell would show if
    // they were recomputed); the column medians are recomputed.
    m->rowData[2][0] = 100;
    m->removeRow(0);
    EXPECT_TRUE(m->rowMediansValid);
    EXPECT_EQ(m->getRowMedians(), (std::vector<double>{3.5, 5.5}));
    // Column 0 is now (3, 100), with median 51.5, and column 1 is (4, 6), with median 5.
    EXPECT_EQ(m->getColumnMedians(), (std::vector<double>{51.5, 5}));
    EXPECT_EQ(m->targets, (std::vector<const Target*>{&b, &c}));

    // The unknown name computes nothing, so the column medians stay stale. Removing column 0 then
    // invalidates the row medians, which are recomputed from the one remaining column as 4 and 6.
    m->set(0, 0, 9);
    m->computeMedians("columns"); // not a name it knows
    EXPECT_FALSE(m->columnMediansValid);
    m->removeColumn(0);
    EXPECT_FALSE(m->rowMediansValid);
    EXPECT_EQ(m->sampleNames, (std::vector<const char*>{"S2"}));
    EXPECT_EQ(m->getRowMedians(), (std::vector<double>{4, 6}));

    // A matrix made only from its sizes holds zeros and starts with both caches valid.
    TargetWeightMatrix zeros(3, 4);
    EXPECT_TRUE(zeros.rowMediansValid && zeros.columnMediansValid);
    EXPECT_EQ(zeros.getColumnMedians(), std::vector<double>(4, 0.0));
}

TEST_F(TableTest, RemoveRowsAppendColumnsAndClone)
{
    // Only the row medians are computed here, and removeRows keeps the cached 3.5 of the surviving
    // row.
    m->computeMedians("row");
    m->removeRows({0, 2});
    EXPECT_EQ(m->rowData, (std::vector<std::vector<double>>{{3, 4}}));
    EXPECT_EQ(m->getRowMedians(), (std::vector<double>{3.5}));
    EXPECT_EQ(m->targets, (std::vector<const Target*>{&b}));

    TargetWeightMatrix other(1, 1, {{7}});
    other.sampleNames = {"S3"};
    // appendColumns adds the other matrix's values to the end of each row and its sample names
    // after the existing ones, so (3, 4) becomes (3, 4, 7).
    m->appendColumns(other);
    EXPECT_EQ(m->cols, 3);
    EXPECT_EQ(m->rowData[0], (std::vector<double>{3, 4, 7}));
    EXPECT_EQ(m->sampleNames.size(), 3u);
    // Dropping S2 removes column 1. An unknown name leaves the matrix as it is and throws nothing.
    m->removeColumnByName("S2");
    m->removeColumnByName("nobody");
    EXPECT_EQ(m->rowData[0], (std::vector<double>{3, 7}));

    // The clone has its own cells, so writing to it leaves the original's 3. Its targets and
    // sample names compare equal element by element.
    auto copy = m->clone();
    copy->set(0, 0, -1);
    EXPECT_EQ(m->get(0, 0), 3);
    EXPECT_EQ(copy->targets, m->targets);
    EXPECT_EQ(copy->sampleNames, m->sampleNames);
}

// A is 2 x 3, filled row by row: (1, 2, 3) and (4, 5, 6).
TEST(Matrices, ProductsRangeChecksAndConversions)
{
    RowMajorMatrix a(2, 3, {1, 2, 3, 4, 5, 6});
    try {
        a.get(2, 0);
        FAIL() << "no exception";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Error: Row/Column index exceeds the matrix dimension.");
    }
    // Indices are checked against both dimensions, so column 3 of a 3-column matrix throws too.
    EXPECT_THROW(a.set(0, 3, 1), InvalidArgument);
    ColumnMajorMatrix ca(a);
    // The column-major copy stores one column after another, (1, 4), (2, 5), (3, 6), and converts
    // back to the same row-major data.
    EXPECT_EQ(ca.data, (std::vector<double>{1, 4, 2, 5, 3, 6}));
    EXPECT_EQ(ca.toRowMajorArray(), a.data);
    RowMajorMatrix t = a.transpose();
    EXPECT_EQ(t.rows, 3);
    EXPECT_EQ(t.get(2, 1), 6);

    RowMajorMatrix p(2, 2), q(2, 2);
    a.multiply(t, p);  // A A^T through get and set
    ca.multiply(t, q); // straight into the row-major data
    // A A^T is 1+4+9 = 14, 1*4+2*5+3*6 = 32 and 16+25+36 = 77, and both multiply paths agree.
    EXPECT_EQ(p.data, (std::vector<double>{14, 32, 32, 77}));
    EXPECT_EQ(q.data, p.data);
    RowMajorMatrix wrong(3, 3);
    try {
        a.multiply(t, wrong);
        FAIL() << "no exception";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Error: Invalid matrix dimension.");
    }
    // The dimension check comes before any write, so the 3 x 3 output stays all zeros.
    EXPECT_EQ(wrong.data, std::vector<double>(9, 0.0));
    RowMajorMatrix sum(2, 3);
    a.add(a, sum);
    EXPECT_EQ(sum.get(1, 2), 12);
    EXPECT_EQ(columnMeans(a), (std::vector<double>{2.5, 3.5, 4.5}));
    // Each row, (1, 2, 3) and (4, 5, 6), has squared deviations summing to 2, and 2 / (3 - 1) = 1.
    EXPECT_EQ(a.rowVariances(false), (std::vector<double>{1, 1}));

    // Built from a, the table has its row medians ready at once: 2 and 5, the middle of each row.
    TargetWeightMatrix tw(a);
    EXPECT_TRUE(tw.rowMediansValid);
    EXPECT_EQ(tw.getRowMedians(), (std::vector<double>{2, 5}));
    EXPECT_EQ(tw.toColumnMajorArray(), ca.data);
    TargetWeightMatrix diff(2, 3);
    tw.subtract(a, diff);
    EXPECT_EQ(diff.toRowMajorArray(), std::vector<double>(6, 0.0));
}

TEST(Matrices, WriteText)
{
    testutil::TempDir tmp("rv_cnv_matrix");
    RowMajorMatrix a(2, 3, {1, 2.5, 3, 4, 5, 1e-7});
    // Cells are separated by tabs and rows end with a newline; 1e-7 prints as 1e-07. An empty
    // header and no labels add nothing.
    a.writeText(tmp.file("plain.txt").c_str(), "", {});
    EXPECT_EQ(testutil::slurp(tmp.file("plain.txt")), "1\t2.5\t3\n4\t5\t1e-07\n");
    ColumnMajorMatrix c(a);
    // The header takes a line of its own, "r1" and a tab go before the first row, and the empty
    // second label adds no prefix.
    c.writeText(tmp.file("labelled.txt").c_str(), "h", {"r1", ""});
    EXPECT_EQ(testutil::slurp(tmp.file("labelled.txt")), "h\nr1\t1\t2.5\t3\n4\t5\t1e-07\n");
    try {
        // A path under a missing directory cannot be opened, so writeText throws RuntimeError.
        a.writeText(tmp.file("no/such/dir").c_str(), "", {});
        FAIL() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("CNV: Failed to open file"), std::string::npos) << e.what();
    }
}

} // namespace
