// Duplicate metrics: the library-size estimate, the metrics table and its
// histogram, the partial files of sharded runs and their merge, and the
// optical-duplicate geometry.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "algo/razed/dup_metrics.h"
#include "algo/razed/mark_dup.h"
#include "base/error.h"
#include "support/test_util.h"

namespace {

using testutil::lines;
using testutil::slurp;

// Each test gets its own temporary directory, and path() names files inside it.
class MetricsFiles : public testutil::TempDirTest {};

// Counts are in reads; kDuped is set to the sum of both duplicate kinds so it agrees with them,
// and every other slot stays zero.
DupCounters counters(uint64_t paired, uint64_t dupedPaired, uint64_t optical, uint64_t unpaired = 0,
                     uint64_t dupedUnpaired = 0)
{
    DupCounters c{};
    c[kPaired] = paired;
    c[kDupedPaired] = dupedPaired;
    c[kOpticalDup] = optical;
    c[kUnpaired] = unpaired;
    c[kDupedUnpaired] = dupedUnpaired;
    c[kDuped] = dupedPaired + dupedUnpaired;
    return c;
}

TEST(LibrarySizeTest, EstimatesAndDegenerateCases)
{
    // 1000 pairs with 100 duplicates give 4661; counting 10 of them as optical leaves 90
    // duplicates, and the estimate rises to 5110.
    EXPECT_EQ(estimateLibrarySize(1000, 100, 0), 4661);
    EXPECT_EQ(estimateLibrarySize(1000, 100, 10), 5110);
    EXPECT_EQ(estimateLibrarySize(1000, 0, 0), 0);     // no duplicates
    EXPECT_EQ(estimateLibrarySize(1000, 100, 100), 0); // only optical ones
    // Duplicates equal to or above the pairs leave no unique pair, and the call must return 0
    // instead of searching without end.
    EXPECT_EQ(estimateLibrarySize(1000, 1000, 0), 0);  // no unique pair: no estimate, no stall
    EXPECT_EQ(estimateLibrarySize(1000, 1200, 0), 0);
    EXPECT_EQ(estimateLibrarySize(0, 0, 0), 0);
}

TEST_F(MetricsFiles, MetricsTableWithHistogram)
{
    LibraryMetrics m;
    m.names = {"lib1"};
    m.counters = {counters(2000, 200, 0)};
    const std::string file = path("m.txt");
    writeRazedMetrics(m, file, false, "driver --algo Razed out.bam");
    const auto l = lines(slurp(file));
    // The table takes three lines (command line, columns, one row), then come a blank line,
    // #HISTOGRAM and BIN/VALUE, then 100 bins; a single library gets a histogram.
    ASSERT_EQ(l.size(), 3u + 3u + 100u);
    EXPECT_EQ(l[0], "#RavelithCommandLine: driver --algo Razed out.bam");
    EXPECT_EQ(l[1],
              "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\tUNMAPPED_READS\t"
              "UNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\t"
              "ESTIMATED_LIBRARY_SIZE");
    // The counters hold reads and the table prints pairs: 2000 paired reads make 1000 pairs and
    // 200 duplicate reads make 100, so 100/1000 = 0.100000.
    EXPECT_EQ(l[2], "lib1\t0\t1000\t0\t0\t0\t100\t0\t0.100000\t4661");
    EXPECT_EQ(l[3], "");
    EXPECT_EQ(l[4], "#HISTOGRAM");
    EXPECT_EQ(l[5], "BIN\tVALUE");
    EXPECT_EQ(l[6], "1.0\t1.000005");
    EXPECT_EQ(l[7], "2.0\t1.806916");
    // The 100th bin is at index 6 + 99.
    EXPECT_EQ(l[105], "100.0\t5.178889");
}

TEST_F(MetricsFiles, MetricsTableLayouts)
{
    const std::string file = path("m.txt");
    // Two libraries, one without a name: two rows, no histogram.
    LibraryMetrics m;
    m.names = {"", "libB"};
    m.counters = {counters(2000, 200, 0, 10, 3), counters(0, 0, 0)};
    writeRazedMetrics(m, file, false, "cmd");
    auto l = lines(slurp(file));
    ASSERT_EQ(l.size(), 4u);
    // An empty name prints as "Unknown Library"; the percentage counts unpaired reads and paired
    // reads alike: (3 + 200) / (10 + 2000) = 0.100995.
    EXPECT_EQ(l[2], "Unknown Library\t10\t1000\t0\t0\t3\t100\t0\t0.100995\t4661");
    EXPECT_EQ(l[3], "libB\t0\t0\t0\t0\t0\t0\t0\t0.000000\t0");
    // One QC-failed read anywhere adds the QCFAIL_READS column.
    m.counters[1][kQcfail] = 1;
    writeRazedMetrics(m, file, false, "cmd");
    l = lines(slurp(file));
    EXPECT_NE(l[1].find("READ_PAIRS_EXAMINED\tQCFAIL_READS\tSECONDARY_OR_SUPPLEMENTARY_RDS"), std::string::npos);
    EXPECT_EQ(l[3], "libB\t0\t0\t1\t0\t0\t0\t0\t0\t0.000000\t0");
    // An unwritable path.
    EXPECT_THROW(writeRazedMetrics(m, path("no/such/dir/m.txt"), false, "cmd"), RuntimeError);
}

TEST_F(MetricsFiles, PartialFilesAddUpByLibraryName)
{
    LibraryMetrics a;
    a.names = {"lib one", "lib2"};
    a.counters = {counters(10, 2, 1), counters(0, 0, 0)};
    // kDuped is set apart from dupedPaired (17 against 2), so the merge shows it is carried as
    // written and not recomputed.
    a.counters[0][kDuped] = 17;
    LibraryMetrics b;
    b.names = {"lib2", "lib3", "lib one"}; // another order
    b.counters = {counters(4, 0, 0), counters(6, 2, 0), counters(2, 0, 0)};
    b.counters[2][kDuped] = 17;
    const std::string pa = path("a.part"), pb = path("b.part");
    // true selects the partial form: command line, one #LIBRARY line per library in index order,
    // then "index counter value" lines.
    writeRazedMetrics(a, pa, true, "shard a");
    writeRazedMetrics(b, pb, true, "shard b");
    const auto la = lines(slurp(pa));
    ASSERT_GE(la.size(), 4u);
    EXPECT_EQ(la[0], "#RavelithCommandLine: shard a");
    EXPECT_EQ(la[1], "#LIBRARY lib one");
    EXPECT_EQ(la[2], "#LIBRARY lib2");
    EXPECT_EQ(la[3], "0 duped 17");

    LibraryMetrics m;
    mergePartialMetricsFile(m, pa);
    mergePartialMetricsFile(m, pb);
    // Names are merged in order of first appearance; b's lib2 and "lib one" go to their existing
    // slots and lib3 is appended.
    ASSERT_EQ(m.names, (std::vector<std::string>{"lib one", "lib2", "lib3"}));
    ASSERT_EQ(m.counters.size(), 3u);
    // "lib one" sums 17 + 17 duped and 10 + 2 paired reads across the two files.
    EXPECT_EQ(m.counters[0][kDuped], 34u);
    EXPECT_EQ(m.counters[0][kPaired], 12u);
    EXPECT_EQ(m.counters[1][kPaired], 4u);
    EXPECT_EQ(m.counters[2][kDupedPaired], 2u);
}

TEST_F(MetricsFiles, MalformedPartialFiles)
{
    struct Case {
        std::string text;
        const char* message;
    };
    // A message that starts with 'R' must be followed directly by the file path; the others need
    // only appear. The last text is 22 bytes, so the NUL after "1" is written into the file.
    for (const Case& c :
         {Case{"#LIBRARY x\n0 duped\n", "Razed: cannot read file "},
          Case{"#LIBRARY x\n0 bogus 3\n", "Razed: cannot merge file "},
          Case{"#LIBRARY x\n1 duped 3\n", "out of range in file "}, Case{"0 duped 3\n", "out of range in file "},
          Case{"#LIBRARY x\n-1 duped 3\n", "out of range in file "},
          // An empty part is no shard without reads: it names no library.
          Case{"", "Razed: partial metrics file "}, Case{"# nothing\n", "Razed: partial metrics file "},
          Case{std::string("#LIBRARY x\n0 reads 1\0\n", 22), "Razed: file "}}) {
        const std::string p = path("bad.part");
        testutil::writeFile(p, c.text);
        LibraryMetrics m;
        try {
            mergePartialMetricsFile(m, p);
            // Every case must throw InvalidArgument.
            ADD_FAILURE() << c.text;
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find(std::string(c.message) + (c.message[0] == 'R' ? p : "")),
                      std::string::npos)
                << e.what();
        }
    }
    LibraryMetrics m;
    EXPECT_THROW(mergePartialMetricsFile(m, path("missing.part")), InvalidArgument);
    // Values up to 2^63 - 1 come back unchanged.
    testutil::writeFile(path("big.part"), "#LIBRARY x\n0 reads 9223372036854775807\n");
    // 2^63 - 1, the largest signed 64-bit value, is read without loss.
    mergePartialMetricsFile(m, path("big.part"));
    EXPECT_EQ(m.counters[0][kReads], 9223372036854775807ull);
}

// The place fields are read as "%d:%d:%d" reads them, whatever they hold.
TEST(OpticalTest, PlaceFieldsReadAsScanfReadsThem)
{
    const char* places[] = {
        "1101:1000:2000",  "7:0:0",          "0012:034:5",
        "1:2:3/1",         "1:2:3x",         "1:2x:3",
        "1x:2:3",          "1::3",           "1:2:",
        " 1:2:3",          "1: 2:3",         "1:2: 3",
        "+1:-2:3",         "-1:2:-3",        "123456789:1:2",
        "a:1:2",           "1:2:b",          "1234567890:1:2",
        "1:99999999999:2", "1:2:3000000000", "999999999:999999999:999999999",
    };
    for (const char* place : places) {
        // The prefix supplies four fields, so the place under test fills the last three.
        const std::string name = std::string("M1:7:FC:") + place;
        // The -7 values are compared only when the scanf reference succeeds.
        int32_t t0 = -7, x0 = -7, y0 = -7;
        // %d skips leading whitespace, takes a sign and stops at the first non-digit, so text
        // after the third number does not change the result.
        const bool want = std::sscanf(place, "%d:%d:%d", &t0, &x0, &y0) == 3;
        int32_t tile = -7, x = -7, y = -7;
        EXPECT_EQ(parseOpticalName(name.c_str(), tile, x, y), want) << name;
        if (want) {
            EXPECT_EQ(std::tie(tile, x, y), std::tie(t0, x0, y0)) << name;
        }
    }
}

TEST(OpticalTest, NamesAndClusters)
{
    int32_t tile = 0, x = 0, y = 0;
    EXPECT_TRUE(parseOpticalName("M1:7:FC:1:1101:1000:2000", tile, x, y));
    EXPECT_EQ(tile, 1101);
    EXPECT_EQ(x, 1000);
    EXPECT_EQ(y, 2000);
    // With five fields, tile, x and y come from the last three.
    EXPECT_TRUE(parseOpticalName("a:b:3:4:5", tile, x, y));
    EXPECT_EQ(tile, 3);
    EXPECT_EQ(y, 5);
    // Four fields are one too few.
    EXPECT_FALSE(parseOpticalName("b:3:4:5", tile, x, y)); // four fields
    // The "/1" suffix leaves y unchanged.
    EXPECT_TRUE(parseOpticalName("M1:7:FC:1:1101:1000:2000/1", tile, x, y));
    EXPECT_EQ(y, 2000);
    EXPECT_FALSE(parseOpticalName("read17", tile, x, y));

    std::vector<OpticalPoint> two = {{1000, 2000}, {1050, 2080}};
    // The points differ by 50 in x and 80 in y: both fit within 100, but 80 exceeds 50.
    EXPECT_EQ(countOpticalClusters(two, 100), 1);
    EXPECT_EQ(countOpticalClusters(two, 50), 0);
    std::vector<OpticalPoint> edge = {{0, 0}, {100, 100}};
    EXPECT_EQ(countOpticalClusters(edge, 100), 1); // both bounds inclusive
    // A chain: the outer points are too far apart, yet one cluster.
    std::vector<OpticalPoint> chain = {{0, 0}, {180, 0}, {90, 0}};
    // Three linked points count 2 where two counted 1, so the count grows with each point joined,
    // not with each group; 90 is within 100 of both ends though 0 and 180 are not.
    EXPECT_EQ(countOpticalClusters(chain, 100), 2);
    std::vector<OpticalPoint> apart = {{0, 0}, {500, 0}, {1000, 0}};
    // Every pair of points is 500 or more apart, so none is joined.
    EXPECT_EQ(countOpticalClusters(apart, 100), 0);
}

} // namespace
