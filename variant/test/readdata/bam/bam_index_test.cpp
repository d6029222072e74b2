// The .bai index: loading and saving samtools' files byte for byte, the
// region query rules, the unplaced offset, comparison, index names and the
// refusal of damaged or mismatched indexes.
#include "readdata/bam/bam_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/input_error.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "support/test_util.h"

namespace fs = std::filesystem;

namespace {

std::string exampleBam() { return std::string(RAVELITH_SOURCE_DIR) + "/example/reads.bam"; }

// Each installed .bai is loaded and saved back; the saved bytes must equal the input, or equal it
// plus 8 zero bytes when the input ended before the unplaced-read count. At least four files must
// round-trip exactly, so a set made only of short files fails.
TEST(BAMIndex, SamtoolsIndexesLoadAndSaveBackIdentical)
{
    testutil::TempDir tmp;
    auto bais = testutil::packageFiles(".bai");
    if (fs::exists(exampleBam() + ".bai")) bais.push_back(exampleBam() + ".bai");
    if (bais.empty()) GTEST_SKIP() << "no .bai files installed";
    int identical = 0;
    for (const std::string& bai : bais) {
        // Drops the 4-character ".bai" suffix, so "x.bam.bai" gives the data name "x.bam" that
        // load() derives the index name from.
        std::string data = bai.substr(0, bai.size() - 4);
        BAMIndex idx(data.c_str(), 0, "0");
        // The data file need not exist: the index is found by its name.
        ASSERT_EQ(0, idx.load(data.c_str())) << bai;
        std::string out = tmp / "out.bai";
        ASSERT_EQ(0, idx.save(out.c_str()));
        std::string a = testutil::slurp(bai), b = testutil::slurp(out);
        // A size difference of exactly 8 bytes is taken as the missing unplaced count, written out
        // as zero.
        if (a.size() + 8 == b.size()) {
            // A file without the trailing unplaced count gains it (0).
            EXPECT_EQ(a, b.substr(0, a.size())) << bai;
            EXPECT_EQ(std::string(8, '\0'), b.substr(a.size())) << bai;
            EXPECT_EQ(0u, idx.no_coor);
        } else {
            EXPECT_EQ(a, b) << bai;
            ++identical;
        }
        // Reloads the saved bytes under a new name, so a load-save-load cycle must give an index
        // that compare() accepts as equal to the first.
        BAMIndex again(data.c_str(), 0, "0");
        testutil::writeFile(tmp / "again.bam.bai", b);
        again.load((tmp / "again.bam").c_str());
        std::ostringstream diffs;
        EXPECT_TRUE(idx.compare(again, diffs)) << diffs.str();
    }
    EXPECT_GT(identical, 3);
}

// For every BAM with an index, the read count from the index must equal the sum of the mapped and
// unmapped columns of samtools idxstats.
TEST(BAMIndex, CountReadsEqualsIdxstats)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "no samtools";
    std::vector<std::string> bams = testutil::packageFiles(".bam");
    if (fs::exists(exampleBam())) bams.push_back(exampleBam());
    int checked = 0;
    for (const std::string& bam : bams) {
        if (!fs::exists(bam + ".bai")) continue;
        FILE* p = popen(("samtools idxstats '" + bam + "' 2>/dev/null").c_str(), "r");
        uint64_t total = 0;
        char name[1024];
        unsigned long long len, m, u;
        while (fscanf(p, "%1023s %llu %llu %llu", name, &len, &m, &u) == 4) total += m + u;
        // A failing samtools run leaves that file unchecked instead of failing the test, but at
        // least one file must be checked in the end.
        if (pclose(p) != 0) continue;
        std::unique_ptr<BAMHandle> h(openBAMHandle(bam.c_str(), nullptr, true));
        EXPECT_EQ(total, static_cast<uint64_t>(h->countReads())) << bam;
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// An index of one reference with the given bins and linear index.
std::unique_ptr<BAMIndex> synthetic(const std::vector<std::pair<int32_t, BAMChunkList>>& bins,
                                    const BAMLinearIndex& lin = {})
{
    // The last argument is the reference count, 2 here; only reference 0 gets bins, so reference 1
    // stays empty.
    auto idx = std::make_unique<BAMIndex>("mem", 0, 0, 2);
    // A repeated bin number replaces the earlier chunk list.
    for (const auto& b : bins) idx->imap[0][b.first] = b.second;
    idx->lmap[0] = lin;
    return idx;
}

TEST(BAMIndex, QueryBinsMinimumOffsetAndMerging)
{
    // Region [100, 200) lists bins 0, 1, 9, 73, 585 and 4681.
    std::vector<std::pair<int32_t, BAMChunkList>> bins;
    // Bin b gets the single chunk (100b+10, 100b+20), so each result names its bin: the last,
    // (468110, 468120), is bin 4681. Bin 4682 is outside the region, which leaves 6 chunks.
    for (int32_t b : {0, 1, 9, 73, 585, 4681, 4682})
        bins.push_back({b, {{uint64_t(b) * 100 + 10, uint64_t(b) * 100 + 20}}});
    auto idx = synthetic(bins);
    BAMChunkList got;
    ASSERT_EQ(0, idx->query(0, 100, 200, got));
    EXPECT_EQ(6u, got.size());
    EXPECT_EQ(BAMChunk(10, 20), got.front());
    EXPECT_EQ(BAMChunk(468110, 468120), got.back());
    got.clear();
    // An empty region succeeds with no chunks, while a negative reference or an end before the
    // begin returns 1.
    EXPECT_EQ(0, idx->query(0, 100, 100, got));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(1, idx->query(-1, 0, 10, got));
    EXPECT_EQ(1, idx->query(0, 10, 5, got));
    EXPECT_EQ(0, idx->query(1, 0, 1000, got)); // a reference without bins
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(0, idx->query(7, 0, 1000, got)); // beyond n_ref
    EXPECT_TRUE(got.empty());
    // Positions beyond 2^29 are clamped; the whole range lists 37449 bins.
    EXPECT_EQ(0, idx->query(0, 0, 0xffffffffu, got));
    EXPECT_EQ(7u, got.size());

    // Merging: contained chunks go, touching ones join, gaps stay.
    auto m = synthetic({{4681, {{10, 20}, {15, 40}, {12, 18}, {40, 50}, {60, 70}}}});
    got.clear();
    m->query(0, 0, 10, got);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(BAMChunk(10, 50), got[0]);
    EXPECT_EQ(BAMChunk(60, 70), got[1]);
    // A gap of one offset between 20 and 21 keeps these two chunks separate.
    auto g = synthetic({{4681, {{10, 20}, {21, 30}}}});
    got.clear();
    g->query(0, 0, 10, got);
    EXPECT_EQ(2u, got.size());

    // Minimum offset from the linear index (0, 0, 500, 900).
    auto l = synthetic({{0, {{100, 400}, {450, 900}, {950, 990}}}}, {0, 0, 500, 900});
    struct Case {
        uint32_t beg;
        size_t chunks;
        uint64_t first;
    } cases[] = {{1 << 14, 3, 100}, {3 << 14, 2, 450}, {7 << 14, 2, 450}};
    for (const auto& c : cases) {
        got.clear();
        l->query(0, c.beg, c.beg + 10, got);
        ASSERT_EQ(c.chunks, got.size()) << c.beg;
        EXPECT_EQ(c.first, got[0].first) << c.beg;
    }
    // Window 3 takes 900: the chunk (100, 400) ending before it is dropped,
    // the one ending exactly at 900 is kept.
    got.clear();
    l->query(0, 3 << 14, (3 << 14) + 10, got);
    EXPECT_EQ(BAMChunk(450, 900), got[0]);
}

TEST(BAMIndex, NoCoorOffsetAndCountReads)
{
    // Three references. With no bins at all, noCoorOffset gives an all-ones offset and true.
    BAMIndex idx("mem", 0, 0, 3);
    EXPECT_EQ(std::make_pair(~uint64_t(0), true), idx.noCoorOffset(0));
    idx.imap[1][4681] = {{100, 200}, {300, 350}};
    idx.imap[1][kBamPseudoBin] = {{100, 777}, {5, 2}};
    idx.imap[0][4681] = {{10, 90}};
    idx.no_coor = 4;
    // The offset 777 is the end of the pseudo-bin's first chunk. countReads is 11: the second
    // pseudo-bin chunk gives 5 + 2 = 7, no_coor adds 4, and reference 0, which has no pseudo-bin,
    // adds nothing.
    EXPECT_EQ(std::make_pair(uint64_t(777), true), idx.noCoorOffset(0));
    EXPECT_EQ(11u, idx.countReads());
    idx.imap[1].erase(kBamPseudoBin);
    // Without any pseudo-bin, the result comes from the chunk (300,350) of reference 1: its end
    // for argument 0 and its begin for argument 1, with false.
    EXPECT_EQ(std::make_pair(uint64_t(350), false), idx.noCoorOffset(0));
    EXPECT_EQ(std::make_pair(uint64_t(300), false), idx.noCoorOffset(1));
}

TEST(BAMIndex, CompareToleratesOneShift)
{
    // The offsets of b are those of a plus 1000 in the bins and the linear index alike, and
    // compare() tolerates such a single constant shift.
    auto a = synthetic({{4681, {{100, 200}, {300, 400}}}}, {100, 300});
    auto b = synthetic({{4681, {{1100, 1200}, {1300, 1400}}}}, {1100, 1300});
    std::ostringstream os;
    EXPECT_TRUE(a->compare(*b, os)) << os.str();
    auto c = synthetic({{4681, {{1100, 1200}, {1300, 1400}, {1500, 1600}}}}, {1100, 1300});
    std::ostringstream diff;
    EXPECT_FALSE(a->compare(*c, diff));
    // Differences are written as pairs of lines: "<" for this index and ">" for the argument.
    EXPECT_EQ("< imap[0][4681] size 2\n> imap[0][4681] size 3\n", diff.str());
    BAMIndex other("mem", 0, 0, 5);
    std::ostringstream sz;
    EXPECT_FALSE(a->compare(other, sz));
    EXPECT_EQ("< contigs size 2\n> contigs size 5\n", sz.str());
}

TEST(BAMIndex, IndexNamesAndLoadFailures)
{
    testutil::TempDir tmp;
    BAMIndex src("mem", 0, 0, 1);
    src.imap[0][4681] = {{10, 20}};
    src.lmap[0] = {10};
    std::string good = tmp / "good.bai";
    // The bytes of this one-reference index seed every file below.
    src.save(good.c_str());
    std::string bytes = testutil::slurp(good);

    // x.bam without x.bam.bai uses x.bai; X.BAM tries X.bai; x.sam only x.sam.bai.
    testutil::writeFile(tmp / "x.bai", bytes);
    BAMIndex x("x", 0, "0");
    EXPECT_EQ(0, x.load((tmp / "x.bam").c_str()));
    EXPECT_EQ(1, x.n_ref);
    testutil::writeFile(tmp / "Y.bai", bytes);
    BAMIndex y("y", 0, "0");
    EXPECT_EQ(0, y.load((tmp / "Y.BAM").c_str()));
    testutil::writeFile(tmp / "z.bai", bytes);
    BAMIndex z("z", 0, "0");
    // For ".sam" only "z.sam.bai" is tried, and "z.bai" is ignored. The InputError message names
    // the missing file and the samtools command that makes it.
    try {
        z.load((tmp / "z.sam").c_str());
        FAIL();
    } catch (const InputError& e) {
        EXPECT_EQ("Error: Failed to load index file " + (tmp / "z.sam.bai") +
                      ", No such file or directory: make it with samtools index " + (tmp / "z.sam"),
                  std::string(e.what()));
    }

    // Every case must make load() throw InputError. A changed magic gives the format message;
    // every other case reports corruption at an offset.
    struct Case {
        const char* what;
        std::string data;
        bool wrongMagic;
    } cases[] = {
        {"wrong magic", "BAI\2" + bytes.substr(4), true},
        {"truncated chunks", bytes.substr(0, 30), false},
        {"empty", "", false},
        {"negative reference count", std::string("BAI\1\xff\xff\xff\xff", 8), false},
        {"huge chunk count", std::string("BAI\1\1\0\0\0\1\0\0\0\x49\x12\0\0\xff\xff\xff\x7f", 20), false},
        {"huge reference count", std::string("BAI\1\xff\xff\xff\x0f", 8), false},
    };
    for (const auto& c : cases) {
        testutil::writeFile(tmp / "c.bam.bai", c.data);
        BAMIndex idx("c", 0, "0");
        try {
            idx.load((tmp / "c.bam").c_str());
            ADD_FAILURE() << c.what;
        } catch (const InputError& e) {
            EXPECT_NE(nullptr, std::strstr(e.what(), c.wrongMagic ? "Incorrect bam index file format"
                                                                  : "corrupted/truncated file at offset"))
                << c.what << ": " << e.what();
        }
    }
    // Without the trailing count the index loads with no_coor 0.
    testutil::writeFile(tmp / "t.bam.bai", bytes.substr(0, bytes.size() - 8));
    BAMIndex t("t", 0, "0");
    EXPECT_EQ(0, t.load((tmp / "t.bam").c_str()));
    EXPECT_EQ(0u, t.no_coor);
    // Saving into a directory that does not exist throws RuntimeError.
    EXPECT_THROW(src.save((tmp / "no/such/dir.bai").c_str()), RuntimeError);
}

TEST(BAMIndex, MismatchedAndStaleIndexes)
{
    if (!fs::exists(exampleBam() + ".bai")) GTEST_SKIP() << "example data missing";
    testutil::TempDir tmp;
    std::string bam = tmp / "r.bam";
    fs::copy_file(exampleBam(), bam);
    // An index with another number of references is refused.
    BAMIndex one("mem", 0, 0, 1);
    // The example header has 3 references, so this one-reference index makes readHeader return -1
    // and set an errorText.
    one.save((bam + ".bai").c_str());
    {
        std::unique_ptr<BAMHandle> h(openBAMHandle(bam.c_str(), nullptr, true));
        EXPECT_EQ(-1, h->readHeader());
        EXPECT_NE(nullptr, std::strstr(h->errorText(), "index has 1 references but the BAM header has 3"))
            << h->errorText();
    }
    // An index older than its data file draws a warning.
    fs::copy_file(exampleBam() + ".bai", bam + ".bai", fs::copy_options::overwrite_existing);
    // Sets both times of the index to a fixed early moment, older than the data file copied just
    // above.
    struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, utimes((bam + ".bai").c_str(), old));
    testing::internal::CaptureStderr();
    std::unique_ptr<BAMHandle> h(openBAMHandle(bam.c_str(), nullptr, true));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("is older than the data file")) << err;
    EXPECT_EQ(0, h->readHeader());
    // A fresh index draws none.
    testing::internal::CaptureStderr();
    // A null time list sets both times to now, so the index is no longer older than its data.
    ASSERT_EQ(0, utimes((bam + ".bai").c_str(), nullptr));
    std::unique_ptr<BAMHandle> h2(openBAMHandle(bam.c_str(), nullptr, true));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST(BAMIndex, PrintOnlyWhenAsked)
{
    auto a = synthetic({{4681, {{65537, 65600}}}}, {65537});
    std::ostringstream quiet;
    // print() stays silent unless the environment variable bam_index_print is set; it is unset
    // again after the dump so later tests get the default.
    unsetenv("bam_index_print");
    a->print(quiet);
    EXPECT_EQ("", quiet.str());
    setenv("bam_index_print", "1", 1);
    std::ostringstream dump;
    a->print(dump);
    unsetenv("bam_index_print");
    EXPECT_EQ("n = 2\ni = 0\n    imap[0].size = 1\n        key = 4681 value = \n        65537 65600\n"
              "    lmap[0].size() = 1\n        65537\ni = 1\n    imap[1].size = 0\n    lmap[1].size() = 0\n",
              dump.str());
}

TEST(BAMIndex, ContigLengthsBeyondTheIndexRange)
{
    bam1_header_t h{};
    char n0[] = "ok", n1[] = "long";
    char* names[] = {n0, n1};
    // 1<<29 is reported on stderr as out of range and makes the check return false, while (1<<29)
    // - 1 passes. A null header also passes.
    uint32_t lens[] = {1000, (1u << 29)};
    h.n_targets = 2;
    h.target_name = names;
    h.target_len = lens;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(checkIndexContigLengths(&h));
    EXPECT_EQ("Contig long length 536870912 is out of range for bam index\n", testing::internal::GetCapturedStderr());
    lens[1] = (1u << 29) - 1;
    EXPECT_TRUE(checkIndexContigLengths(&h));
    EXPECT_TRUE(checkIndexContigLengths(nullptr));
}

} // namespace
