// Incremental .bai building: chunks and pseudo-bins, chunk joining, the
// linear index, out-of-range and unsorted records, merging of part builders,
// and the scanning build of an existing file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "base/error.h"
#include "readdata/bam/bam_index.h"
#include "readdata/bam/bam_index_builder.h"

namespace {

// Marker the builder leaves in linear-index windows that no record has reached yet. In
// LinearIndexHolesAreFilled, a later finish with 0 as its second argument replaces it.
constexpr uint64_t kUnset = BAMIndexHelper::kUnset;

// Builds an expected chunk list from brace pairs, so each expectation can be written inline as
// chunks({{beg, end}, ...}).
BAMChunkList chunks(std::initializer_list<BAMChunk> l) { return BAMChunkList(l); }

// An index of n references with a whole-file builder over it.
struct Whole {
    // Each test passes the offset of its first record as start. The helper keeps a raw pointer to
    // the index, which the unique_ptr below owns.
    explicit Whole(int n, uint64_t start = 0)
        : index(new BAMIndex("unused.bai", 0, 0, n)), helper(new BAMIndexHelper(index.get(), start))
    {}
    // Declared before helper, so it is destroyed after helper. The helper writes no_coor into this
    // index when it ends, so the index must still exist at that point.
    std::unique_ptr<BAMIndex> index;
    std::unique_ptr<BAMIndexHelper> helper;
    // Ends the builder (the index then receives its no_coor count).
    void done() { helper.reset(); }
};

// Sets the process-wide max-bin switch for one scope and restores the saved value on exit, so the
// setting does not carry over into later tests.
struct MaxBinGuard {
    explicit MaxBinGuard(bool disabled) : saved(BAMIndexHelper::maxBinDisabled())
    {
        BAMIndexHelper::setMaxBinDisabled(disabled);
    }
    ~MaxBinGuard() { BAMIndexHelper::setMaxBinDisabled(saved); }
    bool saved;
};

TEST(BamIndexBuilder, BinsOfTheStandardScheme)
{
    // Ends are exclusive, and each bin level doubles as the window grows eightfold. For example,
    // 16383-16384 covers a single base and falls in 16 KiB bin 4681, while 16383-16385 spans two
    // windows and moves to 128 KiB bin 585. Position -1 with end 0 gives 4681 + (-1 >> 14) = 4680.
    // Beyond 2^29 there is no clamping: ((1<<29)+16384) >> 14 = 32769, and 4681 + 32769 = 37450.
    struct Case {
        uint32_t beg, end;
        int32_t bin;
    } cases[] = {
        {0, 100, 4681},
        {16383, 16384, 4681},
        {16383, 16385, 585}, // crosses a 16 KiB window
        {0, 1u << 17, 585},
        {0, (1u << 17) + 1, 73},
        {0, 1u << 29, 0},
        {0xffffffffu, 0, 4680},                          // no reference, position -1
        {(1u << 29) + 16384, (1u << 29) + 16400, 37450}, // beyond 2^29
    };
    for (const Case& c : cases) EXPECT_EQ(BAMIndexHelper::binOf(c.beg, c.end), c.bin) << c.beg << "-" << c.end;
}

TEST(BamIndexBuilder, ChunksAndPseudoBinOfOneReference)
{
    MaxBinGuard g(false);
    Whole w(1, 100);
    // r1 and r2 lie in window 0 of bin 4681, at offsets 100 and 200. Their chunk is contiguous, so
    // it stays one chunk and ends at 300, where r3 in bin 4682 begins.
    EXPECT_EQ(w.helper->bi_add(0, 0, 100, 0, 100, "r1"), 0);
    EXPECT_EQ(w.helper->bi_add(0, 10, 110, 0, 200, "r2"), 0);
    EXPECT_EQ(w.helper->bi_add(0, 16384, 16400, 0, 300, "r3"), 0);
    // The 400 closes the open chunk of bin 4682 and the pseudo-bin range. The pseudo-bin then
    // stores {first, end} followed by {mapped, unmapped} counts, here {3, 0}.
    w.helper->finish(400, 0);
    w.done();
    const BAMBinMap& m = w.index->imap[0];
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.at(4681), chunks({{100, 300}}));
    EXPECT_EQ(m.at(4682), chunks({{300, 400}}));
    EXPECT_EQ(m.at(kBamPseudoBin), chunks({{100, 400}, {3, 0}}));
    EXPECT_EQ(w.index->lmap[0], (BAMLinearIndex{100, 300}));
    EXPECT_EQ(w.index->countReads(), 3u);
}

TEST(BamIndexBuilder, ChunksMeetingInOneBlockAreJoined)
{
    MaxBinGuard g(false);
    const uint64_t blk = uint64_t(7) << 16;
    Whole w(1);
    // blk is a virtual offset: block 7 in the upper bits, and 0 within that block in the low 16
    // bits.
    w.helper->bi_add(0, 0, 100, 0, blk, "a");                           // bin 4681
    w.helper->bi_add(0, 100, 20000, 0, blk + 50, "b");                  // bin 585
    w.helper->bi_add(0, 200, 300, 0, blk + 100, "c");                   // bin 4681 again
    w.helper->bi_add(0, 40000, 40100, 0, (uint64_t(9) << 16) + 5, "d"); // bin 4683
    w.helper->finish(uint64_t(10) << 16, 0);
    w.done();
    const BAMBinMap& m = w.index->imap[0];
    // (blk, blk+50) and (blk+100, ...) meet inside block 7: one chunk.
    EXPECT_EQ(m.at(4681), chunks({{blk, (uint64_t(9) << 16) + 5}}));
    EXPECT_EQ(m.at(585), chunks({{blk + 50, blk + 100}}));
}

TEST(BamIndexBuilder, SameOffsetInDifferentBinsEndsOneAfter)
{
    MaxBinGuard g(false);
    Whole w(1);
    w.helper->bi_add(0, 0, 100, 0, 1000, "a");
    // Both records sit at offset 1000. Bin 4681's chunk is therefore closed at 1001 rather than
    // 1000, which keeps it non-empty.
    w.helper->bi_add(0, 16384, 16400, 0, 1000, "b"); // a container position shared
    w.helper->finish(5000, 1);
    EXPECT_EQ(w.index->imap[0].at(4681), chunks({{1000, 1001}}));
    EXPECT_EQ(w.index->imap[0].at(4682), chunks({{1000, 5000}}));
}

TEST(BamIndexBuilder, LinearIndexHolesAreFilled)
{
    MaxBinGuard g(false);
    Whole w(1);
    // First record at 50000 (window 3); a placed unmapped record in window 5,
    // then one in window 8: windows 6 and 7 stay holes until finish.
    w.helper->bi_add(0, 50000, 50100, 0, 10, "a");
    w.helper->bi_add(0, 5 * 16384 + 1, 5 * 16384 + 2, 0x4, 20, "u");
    w.helper->bi_add(0, 8 * 16384, 8 * 16384 + 10, 0, 30, "b");
    // With 1 as the second argument the holes stay kUnset. The second finish, called with kUnset
    // and 0, copies each window's previous value forward and puts 0 before the first record.
    w.helper->finish(40, 1);
    EXPECT_EQ(w.index->lmap[0], (BAMLinearIndex{kUnset, kUnset, kUnset, 10, kUnset, 20, kUnset, kUnset, 30}));
    w.helper->finish(kUnset, 0);
    EXPECT_EQ(w.index->lmap[0], (BAMLinearIndex{0, 0, 0, 10, 10, 20, 20, 20, 30}));
    // The pseudo-bin counts u as unmapped, giving 2 mapped and 1 unmapped.
    EXPECT_EQ(w.index->imap[0].at(kBamPseudoBin)[1], BAMChunk(2, 1));
}

TEST(BamIndexBuilder, RecordsWithoutReferenceAndTheirCount)
{
    MaxBinGuard g(false);
    Whole w(2, 100);
    EXPECT_EQ(w.helper->bi_add(0, 5, 10, 0, 100, "a"), 0);
    EXPECT_EQ(w.helper->bi_add(1, 5, 10, 0, 200, "b"), 0);
    // The first record without a reference returns -1, and later ones return 0.
    EXPECT_EQ(w.helper->bi_add(-1, 0xffffffffu, 0, 0x4, 300, "u1"), -1);
    EXPECT_EQ(w.helper->bi_add(-1, 0xffffffffu, 0, 0x4, 400, "u2"), 0);
    w.helper->finish(500, 0);
    w.done();
    EXPECT_EQ(w.index->no_coor, 2u);
    // The pseudo-bin of reference 1 ends where the records without a
    // reference begin.
    EXPECT_EQ(w.index->imap[1].at(kBamPseudoBin), chunks({{200, 300}, {1, 0}}));
    EXPECT_EQ(w.index->imap[0].at(kBamPseudoBin), chunks({{100, 200}, {1, 0}}));
    EXPECT_EQ(w.index->countReads(), 4u);
    // The second member follows the max-bin switch: it is true here and false in
    // WithoutMaxBinNoPseudoBin.
    EXPECT_EQ(w.index->noCoorOffset(0), std::make_pair(uint64_t(300), true));
}

TEST(BamIndexBuilder, WithoutMaxBinNoPseudoBin)
{
    MaxBinGuard g(true);
    Whole w(1);
    w.helper->bi_add(0, 5, 10, 0, 100, "a");
    w.helper->bi_add(-1, 0xffffffffu, 0, 0x4, 300, "u1");
    w.helper->finish(500, 0);
    w.done();
    EXPECT_EQ(w.index->imap[0].count(kBamPseudoBin), 0u);
    EXPECT_EQ(w.index->imap[0].at(4681), chunks({{100, 300}}));
    // With no pseudo-bin there are no per-reference counts, so countReads reports only the no_coor
    // count of 1.
    EXPECT_EQ(w.index->countReads(), 1u); // only the records without a reference
    EXPECT_EQ(w.index->noCoorOffset(0), std::make_pair(uint64_t(300), false));
}

TEST(BamIndexBuilder, OutOfRangeRecordIsRefused)
{
    Whole w(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(w.helper->bi_add(0, (1u << 29) + 16384, (1u << 29) + 16400, 0, 100, "far"), -2);
    std::string err = testing::internal::GetCapturedStderr();
    // The begin is printed plus one: (1<<29)+16384 = 536887296 is shown as 536887297. The end,
    // (1<<29)+16400 = 536887312, is printed unchanged.
    EXPECT_EQ(err, "Read far with refID 0 alignments (536887297, 536887312) are out of range for bam index\n");
    // Nothing was recorded.
    EXPECT_EQ(w.helper->prev_tid, -1);
    EXPECT_TRUE(w.index->lmap[0].empty());
}

TEST(BamIndexBuilder, UnsortedRecordsThrow)
{
    struct Case {
        int32_t tid1;
        uint32_t pos1;
        int32_t tid2;
        uint32_t pos2;
        const char* message;
    } cases[] = {
        {1, 10, 0, 20, "Error: Read r2 is not sorted: refID 1 > refID 0"},
        {0, 30, 0, 20, "Error: Read r2 is not sorted: 30 > 20 on refID 0"},
        {-1, 0xffffffffu, 0, 20, "Error: Read r2 is not sorted: refID -1 > refID 0"},
    };
    for (const Case& c : cases) {
        Whole w(2);
        w.helper->bi_add(c.tid1, c.pos1, c.pos1 + 1, 0, 100, "r1");
        try {
            w.helper->bi_add(c.tid2, c.pos2, c.pos2 + 1, 0, 200, "r2");
            // ADD_FAILURE rather than FAIL keeps the loop running, so the remaining cases are
            // still checked.
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// A part builder the way a part writer makes it: offsets from 0.
std::unique_ptr<BAMIndexHelper> part(int32_t tid, int32_t linearBase)
{
    // Every test passes 0 for linearBase except MergedPartLinearIndexIsShifted, which builds its
    // part directly.
    return std::unique_ptr<BAMIndexHelper>(new BAMIndexHelper(tid, linearBase));
}

TEST(BamIndexBuilder, MergedPartsContinueTheBinAcrossTheBoundary)
{
    MaxBinGuard g(false);
    // Part 1: two records in bin 4681; part 2 continues bin 4681, then 4682.
    auto p1 = part(0, 0);
    p1->bi_add(0, 10, 20, 0, 0, "a");
    p1->bi_add(0, 30, 40, 0, 40, "b");
    p1->finish(uint64_t(2) << 16, 1);
    auto p2 = part(0, 0);
    p2->bi_add(0, 50, 60, 0, 0, "c");
    // d begins window 1 and is flagged unmapped, so after the merge the pseudo-bin counts are {3,
    // 1}.
    p2->bi_add(0, 16384, 16390, 0x4, uint64_t(1) << 16, "d");
    p2->finish(uint64_t(3) << 16, 1);

    // p1 ends at (2<<16) and is shifted by 100<<16, so it ends exactly at s2. Its bin-4681 chunk
    // therefore meets p2's chunk and joins it across the boundary.
    const uint64_t s1 = uint64_t(100) << 16, s2 = uint64_t(102) << 16;
    Whole w(1);
    w.helper->merge_one(p1.get(), 0, s1, 1);
    w.helper->merge_one(p2.get(), 0, s2, 1);
    w.helper->finish(uint64_t(105) << 16, 0);
    w.done();
    const BAMBinMap& m = w.index->imap[0];
    EXPECT_EQ(m.at(4681), chunks({{s1, s2 + (uint64_t(1) << 16)}}));
    EXPECT_EQ(m.at(4682), chunks({{s2 + (uint64_t(1) << 16), uint64_t(105) << 16}}));
    EXPECT_EQ(m.at(kBamPseudoBin), chunks({{s1, uint64_t(105) << 16}, {3, 1}}));
    EXPECT_EQ(w.index->lmap[0], (BAMLinearIndex{s1, s2 + (uint64_t(1) << 16)}));
}

TEST(BamIndexBuilder, MergedPartLinearIndexIsShifted)
{
    const uint64_t o1 = 5, o3 = 9, S = uint64_t(50) << 16;
    // linearBase 32768 is window 2 (32768 >> 14). The part's windows 0..2 therefore land at merged
    // windows 2..4, each shifted by S, while kUnset stays unset.
    BAMIndexHelper p(0, 32768);
    p.lmap[0] = BAMLinearIndex{o1, kUnset, o3};
    // Set by hand to a position in the part's last window, which is window 4, since no record was
    // added through bi_add.
    p.prev_pos = 32768 + 2 * 16384;
    Whole w(1);
    w.helper->merge_one(&p, 0, S, 1);
    EXPECT_EQ(w.index->lmap[0], (BAMLinearIndex{kUnset, kUnset, o1 + S, kUnset, o3 + S}));
    w.helper->finish(kUnset, 0);
    EXPECT_EQ(w.index->lmap[0], (BAMLinearIndex{0, 0, o1 + S, o1 + S, o3 + S}));
}

TEST(BamIndexBuilder, PartsOutOfOrderAreRefused)
{
    auto p1 = part(0, 0);
    p1->bi_add(0, 5000, 5010, 0, 0, "a");
    p1->finish(100, 1);
    auto p2 = part(0, 0);
    p2->bi_add(0, 100, 110, 0, 0, "b");
    p2->finish(100, 1);
    Whole w(1);
    // p1's last position, 5000, is later than p2's first position, 100, on the same reference, so
    // the second merge throws.
    w.helper->merge_one(p1.get(), 0, 0, 1);
    try {
        w.helper->merge_one(p2.get(), 0, 1000, 1);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Reads are not sorted: 5000 > 100 on refID 0");
    }
    auto p3 = part(1, 0);
    p3->bi_add(1, 100, 110, 0, 0, "c");
    p3->finish(100, 1);
    auto p4 = part(0, 0);
    p4->bi_add(0, 9000, 9010, 0, 0, "d");
    p4->finish(100, 1);
    Whole w2(2);
    w2.helper->merge_one(p3.get(), 1, 0, 1);
    // A part on reference 0 after one on reference 1 is refused as well.
    EXPECT_THROW(w2.helper->merge_one(p4.get(), 0, 1000, 1), RuntimeError);
}

TEST(BamIndexBuilder, MergeOfAWholeBuilderEqualsDirectBuilding)
{
    MaxBinGuard g(false);
    // Records of two references and two without one, added directly at
    // offsets shifted by S, or built from 0 and merged with shift S.
    // (A finished linear index reads 0 as unset, so the offsets start at a
    // block B > 0 as in a real file.)
    const uint64_t B = uint64_t(1) << 16, S = uint64_t(4) << 16;
    struct Rec {
        int32_t tid;
        uint32_t beg, end;
        uint64_t off;
    } recs[] = {{0, 10, 20, 0},
                {0, 20000, 20050, 100},
                {1, 5, 50, uint64_t(1) << 16},
                {-1, 0xffffffffu, 0, (uint64_t(1) << 16) + 300},
                {-1, 0xffffffffu, 0, (uint64_t(1) << 16) + 400}};
    Whole direct(2, S);
    Whole built(2, B);
    for (const Rec& r : recs) {
        // The read name may be null here, because none of these records is out of range or
        // unsorted, so none is reported.
        direct.helper->bi_add(r.tid, r.beg, r.end, 0, r.off + S, nullptr);
        built.helper->bi_add(r.tid, r.beg, r.end, 0, r.off + B, nullptr);
    }
    direct.helper->finish((uint64_t(2) << 16) + S, 0);
    built.helper->finish((uint64_t(2) << 16) + B, 0);
    Whole merged(2, S);
    merged.helper->merge(built.helper.get(), S - B);
    merged.helper->finish((uint64_t(2) << 16) + S, 0);
    direct.done();
    merged.done();
    std::ostringstream os;
    // compare writes any differences to os, and os is printed if the check fails.
    EXPECT_TRUE(direct.index->compare(*merged.index, os)) << os.str();
    EXPECT_EQ(merged.index->no_coor, 2u);
    for (int r = 0; r < 2; ++r) EXPECT_EQ(direct.index->imap[r], merged.index->imap[r]) << r;
}

TEST(BamIndexBuilder, BuildScansAnExistingFile)
{
    const std::string src = std::string(RAVELITH_SOURCE_DIR) + "/example/reads.bam";
    BAMIndex built("unused", 0, 0, 0);
    // build reads the file and fills built's bins, linear index and no_coor.
    ASSERT_EQ(BAMIndex::build(&built, src.c_str()), 0);
    // The counts agree with the index samtools made for the file.
    BAMIndex loaded(src.c_str(), 0, "0");
    loaded.load(src.c_str());
    EXPECT_EQ(built.countReads(), loaded.countReads());
    EXPECT_EQ(built.no_coor, loaded.no_coor);
    ASSERT_EQ(built.n_ref, loaded.n_ref);
    for (int r = 0; r < built.n_ref; ++r)
        EXPECT_EQ(built.imap[r].at(kBamPseudoBin), loaded.imap[r].at(kBamPseudoBin)) << r;

    char tmpl[] = "/tmp/rv_bib_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string empty = dir + "/empty.bam";
    {
        // Mode "w" creates a zero-length file, which build must refuse just like a path that does
        // not exist.
        FILE* f = fopen(empty.c_str(), "w");
        fclose(f);
    }
    BAMIndex e("unused", 0, 0, 0);
    EXPECT_THROW(BAMIndex::build(&e, empty.c_str()), RuntimeError);
    EXPECT_THROW(BAMIndex::build(&e, (dir + "/missing.bam").c_str()), RuntimeError);
    // Removes the temporary directory made by mkdtemp and the empty file inside it.
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
