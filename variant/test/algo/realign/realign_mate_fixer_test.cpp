// RealignMateFixer: pairing and mate fields, unmapped mates, the insert-size
// limit, reads outside the piece, the unbuffered mode, forced flushes, and
// the guard that fails the run instead of losing a read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "algo/frame/algo.h"
#include "algo/realign/realign_mate_fixer.h"
#include "base/error.h"
#include "readdata/bam/bam_writer.h"
#include "realign_reads.h"

namespace {

using namespace realigntest;

// Keeps a copy of every record written.
class CaptureWriter : public ReadWriter {
public:
    CaptureWriter() : ReadWriter("capture.bam", WriterOptions()) {}
    ~CaptureWriter() override
    {
        for (bam1_t* b : records) bam1_destroy(b);
    }
    int doneBam() override { return 0; }
    int write(bam1_t* record) override
    {
        records.push_back(bam1_dup(record));
        return 0;
    }
    void setAsync(thread_coop*) override {}
    const bam1_t* find(const char* name, uint16_t flagBit) const
    {
        for (const bam1_t* b : records)
            if (std::strcmp(bam1_qname(b), name) == 0 && (flagBit == 0 || (b->core.flag & flagBit) != 0)) return b;
        return nullptr;
    }
    std::vector<bam1_t*> records;
};

std::string tagText(const bam1_t* b, const char* tag)
{
    const uint8_t* s = bam1_aux_get(b, tag);
    if (s == nullptr) return "-";
    if (*s == 'Z') return bam1_aux_string(s);
    return std::to_string(bam1_aux_int(s));
}

class MateFixerTest : public ::testing::Test {
protected:
    MateFixerTest()
    {
        ctx.piece.contig = "chr1";
        ctx.piece.start = 1000;
        ctx.piece.end = 100000;
    }
    MateFixRead* entry(const ReadSpec& s, bool modified = false)
    {
        bam1_t* b = makeRecord(s);
        return new MateFixRead(b, true, modified);
    }
    static ReadSpec pairRead(const char* name, int pos, int mpos, bool reverse, const char* cigar = "50M")
    {
        ReadSpec s;
        s.name = name;
        s.pos = pos;
        s.cigar = cigar;
        s.bases = std::string(50, 'A');
        s.flag = BAM_FPAIRED | (reverse ? BAM_FREVERSE | BAM_FREAD2 : BAM_FMREVERSE | BAM_FREAD1);
        s.mtid = 0;
        s.mpos = mpos;
        s.isize = reverse ? -(pos + 50 - mpos) : (mpos + 50 - pos);
        s.aux = auxText("MC", "50M") + auxText("PG", "bwa");
        return s;
    }
    AlgoContext ctx;
    CaptureWriter writer;
};

TEST_F(MateFixerTest, PairsTakeTheirMatesFinalAlignment)
{
    RealignMateFixer fixer(&ctx, &writer, 3000, 200, 150000);
    fixer.reset(500);
    fixer.addRead(entry(pairRead("p", 2000, 2300, false)), true);
    // The mate was realigned: new position and cigar, mapping quality 70.
    ReadSpec b = pairRead("p", 2300, 2000, true);
    b.pos = 2290;
    b.cigar = "20M2D30M";
    b.mapq = 70;
    fixer.addRead(entry(b, true), false);
    fixer.flushAtShardEnd();
    ASSERT_EQ(writer.records.size(), 2u);
    const bam1_t* x = writer.find("p", BAM_FREAD1);
    const bam1_t* y = writer.find("p", BAM_FREAD2);
    EXPECT_EQ(x->core.mpos, 2290);
    EXPECT_EQ(tagText(x, "MC"), "20M2D30M");
    EXPECT_EQ(tagText(x, "MQ"), "70");
    EXPECT_EQ(x->core.isize, 2342 - 2000); // reverse end 2342 (exclusive)
    EXPECT_EQ(y->core.mpos, 2000);
    EXPECT_EQ(tagText(y, "MC"), "50M");
    EXPECT_EQ(tagText(y, "MQ"), "60");
    EXPECT_EQ(y->core.isize, -342);
    for (const bam1_t* r : writer.records) EXPECT_EQ(bam1_aux_get(r, "PG"), nullptr);
}

TEST_F(MateFixerTest, InsertSizeLimitIsInclusive)
{
    for (int isize : {3000, 3001}) {
        CaptureWriter w;
        RealignMateFixer fixer(&ctx, &w, 3000, 200, 150000);
        fixer.reset(500);
        ReadSpec a = pairRead("q", 2000, 4950, false);
        a.isize = isize;
        ReadSpec b = pairRead("q", 4950, 2000, true);
        b.isize = -isize;
        b.cigar = "10M1I39M"; // not what the first read's MC says
        fixer.addRead(entry(a), true);
        fixer.addRead(entry(b), true);
        fixer.flushAtShardEnd();
        ASSERT_EQ(w.records.size(), 2u);
        const bam1_t* x = w.find("q", BAM_FREAD1);
        EXPECT_EQ(tagText(x, "MC"), isize == 3000 ? "10M1I39M" : "50M") << isize;
        EXPECT_EQ(tagText(x, "MQ"), isize == 3000 ? "60" : "-") << isize;
        // Fixed: recomputed from the mates' records (the mate's cigar holds an
        // insertion, so it ends a base earlier); else as it came.
        EXPECT_EQ(x->core.isize, isize == 3000 ? 2999 : 3001);
    }
}

TEST_F(MateFixerTest, UnmappedMateMovesWithItsPartner)
{
    RealignMateFixer fixer(&ctx, &writer, 3000, 200, 150000);
    fixer.reset(500);
    ReadSpec u;
    u.name = "u";
    u.pos = 3000;
    u.bases = std::string(50, 'C');
    u.flag = BAM_FPAIRED | BAM_FUNMAP | BAM_FREAD2;
    u.mtid = 0;
    u.mpos = 3000;
    fixer.addRead(entry(u), true);
    ReadSpec m = pairRead("u", 3000, 3000, false);
    m.flag = BAM_FPAIRED | BAM_FMUNMAP | BAM_FREAD1;
    m.pos = 2950; // realigned to the left
    m.isize = 0;
    m.aux = auxText("MC", "50M") + auxInt("MQ", 'C', 60);
    fixer.addRead(entry(m, true), false);
    fixer.flushAtShardEnd();
    ASSERT_EQ(writer.records.size(), 2u);
    // The unmapped read now sorts at its partner's new position.
    EXPECT_EQ(writer.records[0]->core.pos, 2950);
    const bam1_t* x = writer.find("u", BAM_FUNMAP);
    const bam1_t* y = writer.find("u", BAM_FREAD1);
    EXPECT_EQ(x->core.pos, 2950);
    EXPECT_EQ(x->core.mpos, 2950);
    EXPECT_EQ(tagText(x, "MC"), "50M");
    EXPECT_EQ(tagText(x, "MQ"), "60");
    EXPECT_EQ(x->core.isize, 0);
    EXPECT_EQ(y->core.mpos, 2950);
    EXPECT_EQ(tagText(y, "MC"), "-");
    EXPECT_EQ(tagText(y, "MQ"), "-");
    EXPECT_EQ(y->core.isize, 0);
}

TEST_F(MateFixerTest, UnfixableReadsAreWrittenAsTheyCame)
{
    RealignMateFixer fixer(&ctx, &writer, 3000, 200, 150000);
    fixer.reset(500);
    // Both ends unmapped.
    ReadSpec u;
    u.name = "uu";
    u.pos = 2000;
    u.bases = std::string(10, 'C');
    u.flag = BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP;
    u.mtid = 0;
    u.mpos = 2000;
    u.aux = auxText("XY", "keep") + auxText("PG", "x");
    fixer.addRead(entry(u), true);
    fixer.addRead(entry(u), true);
    // Mate on another contig; a secondary alignment of a pair.
    ReadSpec o = pairRead("other", 2100, 500, false);
    o.mtid = 1;
    fixer.addRead(entry(o), true);
    ReadSpec sec = pairRead("s", 2200, 2400, false);
    sec.flag |= BAM_FSECONDARY;
    fixer.addRead(entry(sec), true);
    fixer.addRead(entry(pairRead("s", 2400, 2200, true, "25M1D25M")), true);
    // A read before the piece lends its mate information but is not written.
    fixer.addRead(entry(pairRead("before", 900, 1100, false, "10M1I39M")), true);
    fixer.addRead(entry(pairRead("before", 1100, 900, true)), true);
    fixer.flushAtShardEnd();
    ASSERT_EQ(writer.records.size(), 6u);
    for (const bam1_t* r : writer.records) {
        EXPECT_EQ(bam1_aux_get(r, "PG"), nullptr);
        if (std::strcmp(bam1_qname(r), "before") != 0) {
            EXPECT_EQ(bam1_aux_get(r, "MQ"), nullptr) << bam1_qname(r); // nothing else was paired
        }
    }
    EXPECT_EQ(tagText(writer.find("uu", 0), "XY"), "keep");
    EXPECT_EQ(tagText(writer.find("s", BAM_FSECONDARY), "MC"), "50M");
    EXPECT_EQ(writer.find("before", BAM_FREAD1), nullptr);
    const bam1_t* b = writer.find("before", BAM_FREAD2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(tagText(b, "MC"), "10M1I39M");
    EXPECT_EQ(tagText(b, "MQ"), "60");
}

TEST_F(MateFixerTest, UnbufferedModeKeepsArrivalOrderAndSortsLateReadsIn)
{
    RealignMateFixer fixer(&ctx, &writer, 0, 200, 150000);
    fixer.reset(500);
    const int positions[] = {2000, 2000, 2100, 2300, 2150, 2700, 3500};
    int i = 0;
    for (int p : positions) {
        const std::string name = "r" + std::to_string(i++);
        ReadSpec s = pairRead(name.c_str(), p, p + 200, false);
        s.name = name.c_str();
        fixer.addRead(entry(s), true);
    }
    fixer.flushAtShardEnd();
    std::vector<std::string> names;
    for (const bam1_t* r : writer.records) {
        names.push_back(bam1_qname(r));
        EXPECT_EQ(tagText(r, "MC"), "50M"); // unchanged
        EXPECT_EQ(bam1_aux_get(r, "MQ"), nullptr);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"r0", "r1", "r2", "r4", "r3", "r5", "r6"}));
}

// Secondary and supplementary records never pair: one whose mate lies far
// ahead (its insert size within the limit, as copied from its primary)
// holds no read behind it, so the buffer never overflows and every pair
// behind it is fixed.  Nor does a primary record whose insert size is 0
// (not available) and whose mate lies beyond the limit.
TEST_F(MateFixerTest, FarMatesOfSecondaryAndSupplementaryRecordsHoldNothing)
{
    struct Case {
        uint16_t kind;
        int isize;
    };
    for (const Case c : {Case{uint16_t(BAM_FSUPPLEMENTARY), 400}, Case{uint16_t(BAM_FSECONDARY), 400}, Case{0, 0}}) {
        SCOPED_TRACE(c.kind);
        CaptureWriter w;
        RealignMateFixer fixer(&ctx, &w, 3000, 200, 2500);
        fixer.reset(1000);
        ReadSpec far = pairRead("far", 1500, 90000, false);
        far.flag |= c.kind;
        far.isize = c.isize;
        fixer.addRead(entry(far), true);
        // 2000 pairs 250 bases apart, every 4 bases, in position order.
        std::vector<std::string> names;
        for (int i = 0; i < 2000; ++i) names.push_back("n" + std::to_string(i));
        std::vector<std::pair<int, int>> order; // position, pair index + 1 (negative: the reverse read)
        for (int i = 0; i < 2000; ++i) {
            order.emplace_back(1600 + 4 * i, i + 1);
            order.emplace_back(1850 + 4 * i, -(i + 1));
        }
        std::sort(order.begin(), order.end());
        for (const auto& [pos, k] : order) {
            const char* name = names[(size_t)(std::abs(k) - 1)].c_str();
            fixer.addRead(entry(k > 0 ? pairRead(name, pos, pos + 250, false) : pairRead(name, pos, pos - 250, true)),
                          true);
        }
        EXPECT_EQ(fixer.lastForcedFlushPos, -1);
        fixer.flushAtShardEnd();
        ASSERT_EQ(w.records.size(), 4001u);
        int unfixed = 0;
        for (const bam1_t* r : w.records)
            if (std::strcmp(bam1_qname(r), "far") != 0) unfixed += bam1_aux_get(r, "MQ") == nullptr;
        EXPECT_EQ(unfixed, 0);
        EXPECT_EQ(bam1_aux_get(w.find("far", 0), "MQ"), nullptr);
    }
}

TEST_F(MateFixerTest, WindowStartForcedFlushAndLostReadGuard)
{
    RealignMateFixer fixer(&ctx, &writer, 3000, 200, 3);
    fixer.reset(1000);
    // Before the window: dropped; at its start: kept.
    fixer.addRead(entry(pairRead("w1", 999, 5000, false)), true);
    fixer.addRead(entry(pairRead("w2", 1000, 5000, false)), true);
    fixer.addRead(entry(pairRead("w3", 1010, 5000, false)), true);
    fixer.addRead(entry(pairRead("w4", 1020, 5000, false)), true);
    EXPECT_EQ(fixer.lastForcedFlushPos, -1);
    fixer.addRead(entry(pairRead("w5", 1030, 5000, false)), true); // three buffered: forced flush
    EXPECT_EQ(fixer.lastForcedFlushPos, 1020);
    EXPECT_EQ(writer.records.size(), 3u);
    fixer.flushAtShardEnd();
    EXPECT_EQ(writer.records.size(), 4u);
    EXPECT_EQ(writer.find("w1", 0), nullptr);
    fixer.reset(2000);
    EXPECT_EQ(fixer.lastForcedFlushPos, -1);

    // A read of the piece arriving behind what was emitted fails loudly.
    RealignMateFixer guarded(&ctx, &writer, 3000, 200, 150000);
    guarded.reset(1000);
    for (int i = 0; i < 1000; ++i) {
        ReadSpec s;
        const std::string name = "f" + std::to_string(i);
        s.name = name.c_str();
        s.pos = 1000 + i * 2;
        s.cigar = "50M";
        s.bases = std::string(50, 'A');
        guarded.addRead(entry(s), true);
    }
    ASSERT_GT(guarded.lastMateFixLoc, 1100u);
    ReadSpec late;
    late.name = "late";
    late.pos = 1050;
    late.cigar = "50M";
    late.bases = std::string(50, 'A');
    EXPECT_THROW(guarded.addRead(entry(late), true), RuntimeError);
}

} // namespace
