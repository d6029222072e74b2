// The CRAM reference cache: pieces, hits, overlap reuse, purging, whole
// contigs, clones, and failures returned to the caller (never an exit or a
// wait without end).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "readdata/fasta/cram_ref.h"
#include "readdata/fasta/fa_handle.h"
#include "support/test_util.h"

namespace {

// A FASTA of two contigs with a position-dependent pattern, and its index.
struct RefFixture {
    testutil::TempDir dir;
    std::string path;
    std::string seqA, seqB;
    RefFixture(int lenA, int lenB, int lineWidth = 60)
    {
        path = dir / "ref.fa";
        const char* bases = "ACGT";
        for (int i = 0; i < lenA; i++) seqA += bases[(i * 7 + i / 13) % 4];
        for (int i = 0; i < lenB; i++) seqB += bases[(i * 3 + i / 5) % 4];
        std::string text, fai;
        size_t off = 0;
        auto add = [&](const std::string& name, const std::string& seq) {
            std::string head = ">" + name + "\n";
            text += head;
            off += head.size();
            fai += name + "\t" + std::to_string(seq.size()) + "\t" + std::to_string(off) + "\t" +
                   std::to_string(lineWidth) + "\t" + std::to_string(lineWidth + 1) + "\n";
            for (size_t i = 0; i < seq.size(); i += (size_t)lineWidth) {
                std::string line = seq.substr(i, (size_t)lineWidth) + "\n";
                text += line;
                off += line.size();
            }
        };
        add("a", seqA);
        add("b", seqB);
        testutil::writeFile(path, text);
        testutil::writeFile(path + ".fai", fai);
    }
};

} // namespace

TEST(CRAMRef, PiecesAreSharedReusedAndPurged)
{
    RefFixture f(2000000, 5000);
    FAHandle fa(f.path.c_str());
    CRAMRef* r = CRAMRef::acquire(&fa);
    ASSERT_EQ(r, CRAMRef::acquire(&fa));
    // 1-based 1,000,000..1,000,099 reads the 16,384-base piece from 999,999.
    int len = 0;
    char* p = get_ref(r, "a", 1000000, 1000099, 0, &len);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, std::memcmp(p, f.seqA.data() + 999999, 100));
    EXPECT_EQ(999999 + 16384, len);
    // A second request inside it is a hit: same buffer, no read.
    char* q = get_ref(r, "a", 1000010, 1000020, 0, nullptr);
    EXPECT_EQ(p + 10, q);
    EXPECT_EQ(1, r->stats().reads);
    EXPECT_EQ(2, r->stats().gets);
    free_ref(r, q);
    free_ref(r, p);
    // Overlapping miss: the pinned piece gives 6,384 bases, 13,617 are read.
    char* s = get_ref(r, "a", 1010000, 1030000, 0, nullptr);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(0, std::memcmp(s, f.seqA.data() + 1009999, 20001));
    EXPECT_EQ(2, r->stats().reads);
    EXPECT_EQ(16384 + 13617, r->stats().readLen);
    free_ref(r, s);
    // A piece spanning its whole contig leaves as soon as it is given back.
    char* b = get_ref(r, "b", 1, 5000, 0, nullptr);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0, std::memcmp(b, f.seqB.data(), 5000));
    size_t withB = r->pieceCount();
    ASSERT_GE(withB, 1u);
    free_ref(r, b);
    EXPECT_EQ(withB - 1, r->pieceCount());
    // A miss with the default settings purges every unreferenced piece.
    char* c = get_ref(r, "a", 1, 10, 0, nullptr);
    EXPECT_EQ(1u, r->pieceCount());
    free_ref(r, c);
    // Past the end: a request clipped at the contig end, one starting beyond
    // it is null; an unknown contig is an error, not a crash.
    char* tail = get_ref(r, "b", 4990, 6000, 0, &len);
    ASSERT_NE(nullptr, tail);
    EXPECT_EQ(5000, len);
    free_ref(r, tail);
    EXPECT_EQ(nullptr, get_ref(r, "b", 5001, 5100, 0, nullptr));
    EXPECT_THROW(r->get("nope", 0, 10, 0, nullptr), RuntimeError);
    EXPECT_EQ(nullptr, get_ref(r, "nope", 1, 10, 0, nullptr));
    CRAMRef::release(&fa);
}

TEST(CRAMRef, WholeContigsLoadInTheBackgroundAndServeClones)
{
    RefFixture f(20000000, 5000); // three 8 MiB steps
    FAHandle fa(f.path.c_str());
    CRAMRef* root = CRAMRef::acquire(&fa);
    CRAMRef* clone = root->clone();
    int len = 0;
    char* p = get_ref(clone, "a", 19999990, 20000000, 1, &len);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, std::memcmp(p, f.seqA.data() + 19999989, 11));
    EXPECT_EQ(20000000, len);
    EXPECT_TRUE(root->wholeMode());
    EXPECT_FALSE(clone->wholeMode());
    // The root counts the clone's whole-contig request.
    EXPECT_EQ(1, root->stats().gets);
    EXPECT_EQ(0, clone->stats().gets);
    // Once in whole-contig mode every request is served from loaded contigs.
    char* b = get_ref(root, "b", 10, 20, 0, &len);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0, std::memcmp(b, f.seqB.data() + 9, 11));
    EXPECT_EQ(5000, len);
    // Past the contig's end: the request ends when the load is complete and
    // tells how much there is; beyond it, null.  Neither waits for ever.
    char* t = get_ref(root, "b", 4990, 9000, 1, &len);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(5000, len);
    EXPECT_EQ(nullptr, get_ref(root, "b", 6000, 9000, 1, &len));
    CRAMRef::release(&fa); // deletes the clone with the root
}

TEST(CRAMRef, FailedFastaReadsAreReturnedNotFatal)
{
    RefFixture f(100000, 5000);
    // The index promises more than the file holds: reads past the cut fail.
    std::string text = testutil::slurp(f.path);
    testutil::writeFile(f.path, text.substr(0, text.size() / 3));
    FAHandle fa(f.path.c_str());
    CRAMRef* r = CRAMRef::acquire(&fa);
    EXPECT_EQ(nullptr, get_ref(r, "a", 90000, 90100, 0, nullptr));
    EXPECT_EQ(0, r->pieceCount());
    // Whole-contig mode: the load fails and the waiting request gets null.
    EXPECT_EQ(nullptr, get_ref(r, "a", 1, 100000, 1, nullptr));
    EXPECT_EQ(nullptr, get_ref(r, "a", 1, 10, 0, nullptr));
    CRAMRef::release(&fa);
}

namespace {

// Sets the cache's settings from the environment for one test, and puts the
// defaults back after it.
struct Settings {
    explicit Settings(const std::vector<std::pair<const char*, const char*>>& env)
    {
        for (auto& [k, v] : env) setenv(k, v, 1);
        CRAMRef::readSettings();
        for (auto& kv : env) unsetenv(kv.first);
    }
    ~Settings()
    {
        CRAMRef::cacheSize = 16;
        CRAMRef::lenMin = 16384;
        CRAMRef::totalLenMax = 0;
        CRAMRef::dumpStat = 0;
        CRAMRef::preload = 0;
    }
};

} // namespace

TEST(CRAMRef, EnvironmentSettingsShapeThePieceCache)
{
    RefFixture f(200000, 5000);
    {
        Settings s({{"cram_ref_cache_size", "2"},
                    {"cram_ref_cache_len_min", "1000"},
                    {"cram_ref_cache_total_len_max", "3000"},
                    {"cram_dumpstat", "x"}});
        EXPECT_EQ(2, CRAMRef::cacheSize);
        EXPECT_EQ(1000, CRAMRef::lenMin);
        EXPECT_EQ(3000, CRAMRef::totalLenMax);
        EXPECT_EQ(0, CRAMRef::dumpStat); // not a number
        FAHandle fa(f.path.c_str());
        CRAMRef* r = CRAMRef::acquire(&fa);
        // Pieces of at least 1000 bases; given back, they stay while the
        // total stays within 3000 bases.
        int len = 0;
        for (int start : {1, 10001, 20001}) {
            char* p = get_ref(r, "a", start, start + 9, 0, &len);
            ASSERT_NE(nullptr, p);
            EXPECT_EQ(0, std::memcmp(p, f.seqA.data() + start - 1, 10));
            EXPECT_EQ(start - 1 + 1000, len);
            free_ref(r, p);
        }
        // Three pieces are more than two: the third give-back purged the
        // first, in position order.
        EXPECT_EQ(2u, r->pieceCount());
        EXPECT_EQ(2000, r->cachedLength());
        char* p = get_ref(r, "a", 10001, 10010, 0, nullptr); // still cached
        EXPECT_EQ(3, r->stats().reads);
        free_ref(r, p);
        p = get_ref(r, "a", 1, 10, 0, nullptr); // purged before: read again
        EXPECT_EQ(4, r->stats().reads);
        free_ref(r, p);
        CRAMRef::release(&fa);
    }
    EXPECT_EQ(16, CRAMRef::cacheSize);
}

// With cram_ref_preload every contig is queued at the first request, which
// waits only for its own; the root's destruction waits for all of them,
// and cram_dumpstat prints what was read at exit: one read per 8 MiB step
// of every contig.
TEST(CRAMRef, PreloadLoadsEveryContigAndDumpStatCountsIt)
{
    RefFixture f(17000000, 5000); // three steps for a, one for b
    EXPECT_EXIT(
        {
            Settings s({{"cram_ref_preload", "1"}, {"cram_dumpstat", "1"}});
            FAHandle* fa = new FAHandle(f.path.c_str());
            CRAMRef* r = CRAMRef::acquire(fa);
            char* p = get_ref(r, "b", 11, 20, 0, nullptr);
            if (!p || std::memcmp(p, f.seqB.data() + 10, 10) != 0) exit(3);
            if (!r->wholeMode()) exit(4);
            CRAMRef::release(fa);
            delete fa;
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        "CramRef preloads all references\n(.|\n)*CramRef stat: total 1/10 gets/len 4/0 reads/len 0 purges, " + f.path);
}
