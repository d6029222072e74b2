// The .crai in memory: loading into containment trees, region queries as
// chunks of slice offsets, malformed lines; and the CramIndex's choice of
// index file.
#include "readdata/cram_index.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/cram/cram_index.h"
#include "support/test_util.h"

namespace {

void writeGz(const std::string& path, const std::string& text) {
    gzFile f = gzopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ((int)text.size(), gzwrite(f, text.data(), (unsigned)text.size()));
    ASSERT_EQ(Z_OK, gzclose(f));
}

constexpr uint64_t K(uint64_t container, uint64_t ordinal) { return container * 65536 + ordinal; }
constexpr uint64_t kOpen = ~uint64_t(0);

// Slices: three-plus-one of container 1000 (the second nested in the
// first), one of container 2000 on reference 0, reference 2, and unplaced
// reads.  The five-field line is ignored.
const char* const kIndex =
    "0\t1\t100\t1000\t10\t50\n"
    "0\t50\t20\t1000\t60\t50\n"
    "0\t101\t100\t1000\t110\t50\n"
    "0\t201\t100\t1000\t160\t50\n"
    "0\t5\t5\t5\t5\n"
    "0\t1001\t100\t2000\t10\t50\n"
    "2\t1\t500\t3000\t10\t50\n"
    "-1\t0\t0\t4000\t10\t50\n";

} // namespace

TEST(CraiTable, RegionQueriesGiveMergedSliceChunks) {
    testutil::TempDir tmp;
    const std::string data = tmp / "x.cram";
    writeGz(data + ".crai", kIndex);
    CraiEntry* table = nullptr;
    int32_t count = 0;
    ASSERT_EQ(0, cram_index_load(table, count, data.c_str()));
    EXPECT_EQ(4, count);  // unplaced, references 0, 1 and 2

    struct Case {
        int tid;
        int64_t beg, end;
        CraiChunks want;
    } cases[] = {
        {0, 79, 90, {{K(1000, 0), K(1000, 1)}}},             // the outer slice only
        {0, 54, 60, {{K(1000, 0), K(1000, 2)}}},             // outer and nested
        {0, 0, 300, {{K(1000, 0), K(1000, 4)}}},             // four slices of one container
        {0, 400, 900, {}},                                   // between slices
        {0, 150, 1050, {{K(1000, 2), K(1000, 4)}, {K(2000, 0), K(2000, 1)}}},
        {0, 5000, 6000, {}},                                 // after the last slice
        {1, 0, 100, {}},                                     // reference without lines
        {2, 0, 10, {{K(3000, 0), K(3000, 1)}}},
        {3, 0, 10, {}},                                      // beyond the table
        {-1, -1, -1, {{K(4000, 0), kOpen}}},                 // unplaced: to the end of the file
    };
    for (const Case& c : cases) {
        CraiChunks got;
        CraiEntry* from = cram_index_query(table, count, c.tid, (int)(c.beg + 1));
        craiChunks(table, count, c.tid, c.beg, c.end, from, got);
        EXPECT_EQ(c.want, got) << c.tid << ":" << c.beg << "-" << c.end;
    }
    cram_index_free(table, count);
    EXPECT_EQ(nullptr, table);
}

TEST(CraiTable, MalformedAndMissingIndexes) {
    testutil::TempDir tmp;
    CraiEntry* table = nullptr;
    int32_t count = 0;
    // No index at all.
    EXPECT_EQ(-1, cram_index_load(table, count, (tmp / "none.cram").c_str()));
    // A reference id below -1.
    const std::string bad = tmp / "bad.cram";
    writeGz(bad + ".crai", "0\t1\t10\t100\t10\t20\n-3\t1\t10\t200\t10\t20\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, cram_index_load(table, count, bad.c_str()));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Malformed index file, refid -3"));
    EXPECT_EQ(nullptr, table);
    // Without unplaced lines, the unplaced query gives nothing.
    const std::string placed = tmp / "placed.cram";
    writeGz(placed + ".crai", "0\t1\t10\t100\t10\t20\n");
    ASSERT_EQ(0, cram_index_load(table, count, placed.c_str()));
    CraiChunks got;
    EXPECT_EQ(0, craiChunks(table, count, -1, -1, -1, cram_index_query(table, count, -1, 0), got));
    cram_index_free(table, count);
}

TEST(CramIndex, ChoosesTheCraiAndReportsAMissingIndex) {
    testutil::TempDir tmp;
    const std::string data = tmp / "x.cram";
    try {
        CramIndex none(data.c_str(), nullptr, "0");
        FAIL() << "an index was loaded from nothing";
    } catch (const Exception& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Failed to load index file " + data + ".crai"))
            << e.what();
    }
    writeGz(data + ".crai", kIndex);
    CramIndex idx(data.c_str(), nullptr, "0");
    ASSERT_NE(nullptr, idx.table);
    BamChunkList chunks;
    EXPECT_EQ(1, idx.query(-1, 0, 0, chunks));
    EXPECT_EQ(K(4000, 0), chunks.at(0).first);
    EXPECT_EQ(1, idx.query(2, 0, 10, chunks));
    // An index naming references or data the file does not have is refused.
    EXPECT_NO_THROW(idx.check(3, 5000));
    EXPECT_THROW(idx.check(2, 5000), InvalidArgument);
    EXPECT_THROW(idx.check(3, 3000), InvalidArgument);
}

// Index names are made at any length: a data path whose index name just
// fits the system's limit.
TEST(CramIndex, LongPaths) {
    testutil::TempDir tmp;
    std::string dir = tmp.path;
    while (dir.size() + 201 < 4070) dir += "/" + std::string(200, 'd');
    ASSERT_EQ(0, testutil::run("mkdir -p " + testutil::shellQuote(dir)));
    const std::string data = dir + "/" + std::string(4089 - dir.size() - 1 - 5, 'x') + ".cram";
    ASSERT_EQ(4089u, data.size());
    writeGz(data + ".crai", kIndex);
    CramIndex idx(data.c_str(), nullptr, "0");
    BamChunkList chunks;
    EXPECT_EQ(1, idx.query(0, 0, 300, chunks));
}
