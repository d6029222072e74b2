// The .crai in memory: loading into containment trees, region queries as
// chunks of slice offsets, malformed lines; and the CRAMIndex's choice of
// index file.
#include "readdata/cram/cram_index.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/input_error.h"
#include "readdata/cram/crai_index.h"
#include "support/test_util.h"

namespace {

void writeGz(const std::string& path, const std::string& text)
{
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
const char* const kIndex = "0\t1\t100\t1000\t10\t50\n"
                           "0\t50\t20\t1000\t60\t50\n"
                           "0\t101\t100\t1000\t110\t50\n"
                           "0\t201\t100\t1000\t160\t50\n"
                           "0\t5\t5\t5\t5\n"
                           "0\t1001\t100\t2000\t10\t50\n"
                           "2\t1\t500\t3000\t10\t50\n"
                           "-1\t0\t0\t4000\t10\t50\n";

} // namespace

TEST(CraiTable, RegionQueriesGiveMergedSliceChunks)
{
    testutil::TempDir tmp;
    const std::string data = tmp / "x.cram";
    writeGz(data + ".crai", kIndex);
    CraiEntry* table = nullptr;
    int32_t count = 0;
    ASSERT_EQ(0, cram_index_load(table, count, data.c_str()));
    EXPECT_EQ(4, count); // unplaced, references 0, 1 and 2

    struct Case {
        int tid;
        int64_t beg, end;
        CraiChunks want;
    } cases[] = {
        {0, 79, 90, {{K(1000, 0), K(1000, 1)}}}, // the outer slice only
        {0, 54, 60, {{K(1000, 0), K(1000, 2)}}}, // outer and nested
        {0, 0, 300, {{K(1000, 0), K(1000, 4)}}}, // four slices of one container
        {0, 400, 900, {}},                       // between slices
        {0, 150, 1050, {{K(1000, 2), K(1000, 4)}, {K(2000, 0), K(2000, 1)}}},
        {0, 5000, 6000, {}}, // after the last slice
        {1, 0, 100, {}},     // reference without lines
        {2, 0, 10, {{K(3000, 0), K(3000, 1)}}},
        {3, 0, 10, {}},                      // beyond the table
        {-1, -1, -1, {{K(4000, 0), kOpen}}}, // unplaced: to the end of the file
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

TEST(CraiTable, MalformedAndMissingIndexes)
{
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

// The unplaced reads' lines are read in either form ("-1 0 1" as samtools
// and our writer give them, "-1 0 0" as older files have them): the
// unplaced reads start at the first such slice, whichever it is.
TEST(CraiTable, UnplacedLinesOfEitherForm)
{
    testutil::TempDir tmp;
    for (const char* span : {"0", "1"}) {
        SCOPED_TRACE(span);
        const std::string data = tmp / (std::string("u") + span + ".cram");
        const std::string u = std::string("-1\t0\t") + span + "\t";
        writeGz(data + ".crai",
                "0\t1\t100\t1000\t10\t50\n" + u + "2000\t10\t50\n" + u + "2000\t60\t50\n" + u + "3000\t10\t50\n");
        CraiEntry* table = nullptr;
        int32_t count = 0;
        ASSERT_EQ(0, cram_index_load(table, count, data.c_str()));
        CraiChunks got;
        EXPECT_EQ(1, craiChunks(table, count, -1, -1, -1, cram_index_query(table, count, -1, 0), got));
        EXPECT_EQ((CraiChunks{{K(2000, 0), kOpen}}), got);
        cram_index_free(table, count);
    }
}

TEST(CRAMIndex, ChoosesTheCraiAndReportsAMissingIndex)
{
    testutil::TempDir tmp;
    const std::string data = tmp / "x.cram";
    try {
        CRAMIndex none(data.c_str(), nullptr, "0");
        FAIL() << "an index was loaded from nothing";
    } catch (const Exception& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Failed to load index file " + data + ".crai"))
            << e.what();
    }
    writeGz(data + ".crai", kIndex);
    CRAMIndex idx(data.c_str(), nullptr, "0");
    ASSERT_NE(nullptr, idx.table);
    BAMChunkList chunks;
    EXPECT_EQ(1, idx.query(-1, 0, 0, chunks));
    EXPECT_EQ(K(4000, 0), chunks.at(0).first);
    EXPECT_EQ(1, idx.query(2, 0, 10, chunks));
    // An index naming references or data the file does not have is refused.
    EXPECT_NO_THROW(idx.check(3, 5000));
    EXPECT_THROW(idx.check(2, 5000), InputError);
    EXPECT_THROW(idx.check(3, 3000), InputError);
}

// Index names are made at any length: a data path whose index name just
// fits the system's limit.
TEST(CRAMIndex, LongPaths)
{
    testutil::TempDir tmp;
    std::string dir = tmp.path;
    while (dir.size() + 201 < 4070) dir += "/" + std::string(200, 'd');
    ASSERT_EQ(0, testutil::run("mkdir -p " + testutil::shellQuote(dir)));
    const std::string data = dir + "/" + std::string(4089 - dir.size() - 1 - 5, 'x') + ".cram";
    ASSERT_EQ(4089u, data.size());
    writeGz(data + ".crai", kIndex);
    CRAMIndex idx(data.c_str(), nullptr, "0");
    BAMChunkList chunks;
    EXPECT_EQ(1, idx.query(0, 0, 300, chunks));
}

namespace {

// 3000 slices of reference 0, three per container, each starting 100 bases
// after the previous one; the last one (with `far`) beyond what a .bai can
// address.
void writeEntries(CRAMIndexHelper& h, bool far)
{
    for (int i = 0; i < 3000; i++) {
        const int32_t start = far && i == 2999 ? (int32_t)(1u << 29) + 100000 : i * 100;
        h.add(CRAMIndexEntry{0, start, 150, 1000 + (i / 3) * 5000, (i % 3) * 1000 + 50, 1000});
    }
    h.finish();
}

std::string expectedCrai(bool far)
{
    std::string text;
    for (int i = 0; i < 3000; i++) {
        const long start = far && i == 2999 ? (1L << 29) + 100000 : i * 100L;
        text += "0\t" + std::to_string(start + 1) + "\t150\t" + std::to_string(1000 + (i / 3) * 5000) + "\t" +
                std::to_string((i % 3) * 1000 + 50) + "\t1000\n";
    }
    return text;
}

// In a child process, so that CRAM_INDEX_OUTPUT_FORMAT is read afresh.
testutil::ChildRun helperRun(const char* format, const std::string& out, const char* indexName, bool far = false)
{
    return testutil::runInChild([=]() {
        if (format)
            setenv("CRAM_INDEX_OUTPUT_FORMAT", format, 1);
        else
            unsetenv("CRAM_INDEX_OUTPUT_FORMAT");
        try {
            CRAMIndexHelper h(out, 2, indexName);
            writeEntries(h, far);
        } catch (const Exception& e) {
            fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        return 0;
    });
}

} // namespace

TEST(CRAMIndexHelper, WhichIndexesAreWritten)
{
    testutil::TempDir tmp;
    struct Case {
        const char* format;
        const char* indexName;
        bool crai, bai;
        const char* error; // null: success
    } cases[] = {
        {nullptr, nullptr, true, true, nullptr},
        {"both", nullptr, true, true, nullptr},
        {"crai", nullptr, true, false, nullptr},
        {"BAI", nullptr, false, true, nullptr},
        {"none", nullptr, false, false, nullptr},
        {"CRAI", "named.bai", false, true, nullptr}, // the name wins
        {"BOTH", "", false, false, nullptr},
        {"BOTH", "named.idx", false, false, "Invalid cram index file name "},
        {"zip", nullptr, false, false, "Unknown env CRAM_INDEX_OUTPUT_FORMAT val zip"},
    };
    int k = 0;
    for (const Case& c : cases) {
        const std::string dir = tmp / std::to_string(k++);
        ASSERT_EQ(0, testutil::run("mkdir " + testutil::shellQuote(dir)));
        const std::string out = dir + "/o.cram";
        std::string name = c.indexName ? std::string(c.indexName) : "";
        if (c.indexName && *c.indexName) name = dir + "/" + name;
        testutil::ChildRun r = helperRun(c.format, out, c.indexName ? name.c_str() : nullptr);
        const std::string what = std::string(c.format ? c.format : "(unset)") + " " + name;
        if (c.error) {
            EXPECT_NE(0, r.status) << what;
            EXPECT_NE(std::string::npos, r.err.find(c.error)) << what << ": " << r.err;
            continue;
        }
        ASSERT_EQ(0, r.status) << what << ": " << r.err;
        const std::string craiName =
            c.indexName && std::string(c.indexName).size() > 5 && name.substr(name.size() - 5) == ".crai"
                ? name
                : out + ".crai";
        const std::string baiName = c.indexName && *c.indexName ? name : out + ".bai";
        EXPECT_EQ(c.crai, testutil::fileExists(craiName)) << what;
        EXPECT_EQ(c.bai, testutil::fileExists(baiName)) << what;
        // Written in batches of 1024, the same lines as all at once.
        if (c.crai) {
            EXPECT_EQ(expectedCrai(false), testutil::capture("zcat " + testutil::shellQuote(craiName)));
        }
        if (c.bai) {
            BAMIndex bi(dir.c_str(), 0, "0");
            bi.load((baiName.substr(0, baiName.size() - 4)).c_str());
            BAMChunkList chunks;
            bi.query(0, 150000, 150010, chunks);
            // Slices 1499 and 1500 (start 149900 and 150000): containers 499
            // (its third slice) and 500 (its first).
            ASSERT_FALSE(chunks.empty()) << what;
            EXPECT_LE(chunks.front().first, K(1000 + 499 * 5000, 2)) << what;
            EXPECT_GE(chunks.back().second, K(1000 + 500 * 5000, 1)) << what;
        }
    }
}

TEST(CRAMIndexHelper, PositionBeyondTheBaiLimitKeepsTheCrai)
{
    testutil::TempDir tmp;
    const std::string out = tmp / "o.cram";
    testutil::ChildRun r = helperRun("BOTH", out, nullptr, true);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("Read alignments are out of range for bam index. Skip generating " + out + ".bai"));
    EXPECT_FALSE(testutil::fileExists(out + ".bai"));
    EXPECT_EQ(expectedCrai(true), testutil::capture("zcat " + testutil::shellQuote(out + ".crai")));
}
