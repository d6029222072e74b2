// Cutting reads at splice junctions and clipping overhangs: the worked
// cigars, the window rules, and the overhang decisions as tables.
#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "cigar_test_util.h"
#include "readdata/bam/bam_record.h"
#include "readdata/overhang_fixer.h"
#include "readdata/read.h"
#include "readdata/junction_split.h"

namespace {

// A mapped read at pos with the cigar and bases given (qualities 'a'+i,
// one aux tag), owned by the test.
std::unique_ptr<BAMRead> makeRead(int pos, const char* cigarText, std::string bases = "")
{
    const std::vector<uint32_t> cigar = parseCigar(cigarText);
    int qlen = 0, rlen = 0;
    for (uint32_t w : cigar) {
        if (bam_cigar_query(int(w & 0xf))) qlen += int(w >> 4);
        if (bam_cigar_ref(int(w & 0xf))) rlen += int(w >> 4);
    }
    if (bases.empty()) bases.assign(size_t(qlen), 'A');
    std::vector<uint8_t> quals(static_cast<size_t>(qlen), 0);
    for (int i = 0; i < qlen; ++i) quals[size_t(i)] = uint8_t(i % 60);
    const uint8_t aux[] = {'X', 'Y', 'i', 7, 0, 0, 0};
    bam1_t* b = bam1_init();
    EXPECT_EQ(0, bam1_build(b, "r1", 2, 0x63, 0, pos, pos + rlen, 55, int(cigar.size()), cigar.data(), 0, 5000, 300,
                            qlen, bases.c_str(), quals.data(), int(sizeof aux), aux));
    b->cachedEnd = pos + rlen;
    auto r = std::make_unique<BAMRead>(b, nullptr, false);
    bam1_destroy(b);
    return r;
}

struct Owned {
    std::deque<SplitPiece> pieces;
    ~Owned()
    {
        for (SplitPiece& p : pieces)
            if (p.owned) delete p.read;
    }
};

} // namespace

TEST(SplitPiece, PiecesKeepPositionMinusLeadingClips)
{
    struct Case {
        int pos;
        const char* cigar;
        std::vector<std::pair<int, std::string>> pieces; // position, cigar
    };
    const Case cases[] = {
        // Worked example: both pieces have 995 as position minus leading clips.
        {1000, "5S50M1000N45M5S", {{1000, "5S50M1050H"}, {2050, "1055H45M5S"}}},
        // A piece beginning with a deletion after the skip folds it into H.
        {1000, "50M100N5D45M", {{1000, "50M150H"}, {1155, "155H45M"}}},
        // Two junctions, three pieces; a piece ending at the second-to-last
        // operation gets no trailing hard clip.
        {100, "10M20N10M30N10M", {{100, "10M70H"}, {130, "30H10M40H"}, {170, "70H10M"}}},
        {100, "10M20N10M5S", {{100, "10M35H"}, {130, "30H10M5S"}}},
    };
    for (const Case& c : cases) {
        auto read = makeRead(c.pos, c.cigar);
        Owned out;
        EXPECT_EQ(c.pieces.size(), splitAtJunctions(read.get(), out.pieces, 0, INT_MAX, nullptr)) << c.cigar;
        ASSERT_EQ(c.pieces.size(), out.pieces.size()) << c.cigar;
        int query = 0;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const Read* p = out.pieces[i].read;
            EXPECT_EQ(1, out.pieces[i].owned);
            EXPECT_EQ(c.pieces[i].first, p->pos) << c.cigar << " piece " << i;
            EXPECT_EQ(c.pieces[i].second, p->getCigarString()) << c.cigar << " piece " << i;
            // Name, flag, mapping quality, mate fields and tags are the read's.
            EXPECT_STREQ("r1", p->name);
            EXPECT_EQ(0x63, p->flag);
            EXPECT_EQ(55, p->mapq);
            EXPECT_EQ(5000, p->mpos);
            EXPECT_EQ(300, p->isize);
            bam1_t* rec = bam1_init();
            p->toBam(rec);
            EXPECT_NE(nullptr, bam1_aux_get(rec, "XY"));
            bam1_destroy(rec);
            // The pieces hold consecutive query bases of the read.
            for (int k = 0; k < p->len; ++k)
                ASSERT_EQ(read->quals()[query + k], p->quals()[k]) << c.cigar << " piece " << i << " base " << k;
            query += p->len;
        }
        EXPECT_EQ(read->len, query) << c.cigar;
    }
}

TEST(SplitPiece, ClipOnlyPiecesAlignNothing)
{
    // The stretch after the last skip holds only a soft clip: that piece is
    // hard and soft clips alone, which the algo drops instead of writing.
    auto read = makeRead(100, "10M100N5S");
    Owned out;
    ASSERT_EQ(2u, splitAtJunctions(read.get(), out.pieces, 0, INT_MAX, nullptr));
    EXPECT_TRUE(alignsBases(*out.pieces[0].read));
    EXPECT_EQ("110H5S", out.pieces[1].read->getCigarString());
    EXPECT_FALSE(alignsBases(*out.pieces[1].read));
}

TEST(SplitPiece, WindowAndReadsWithoutSkips)
{
    // A read without N is the piece itself, whatever the window.
    auto plain = makeRead(500, "100M");
    Owned one;
    EXPECT_EQ(1u, splitAtJunctions(plain.get(), one.pieces, 10000, 20000, nullptr));
    EXPECT_EQ(plain.get(), one.pieces[0].read);
    EXPECT_EQ(0, one.pieces[0].owned);

    // Only the pieces overlapping the open window are built; junctions go to
    // the fixer when they overlap it, even when the piece before does not.
    auto spliced = makeRead(100, "10M20N10M30N10M"); // pieces [100,110) [130,140) [170,180)
    const char ref[512] = {};
    struct Case {
        int winStart, winEnd;
        std::vector<int> positions;
        size_t junctions;
    };
    const Case cases[] = {
        {0, 1000, {100, 130, 170}, 2},
        {110, 170, {130}, 2}, // strict on both sides: [100,110) and [170,180) miss
        {109, 171, {100, 130, 170}, 2},
        {140, 170, {}, 1}, // between pieces: only the second junction
        {181, 300, {}, 0},
    };
    for (const Case& c : cases) {
        OverhangFixer fixer;
        fixer.reset(40, 1, ref, 0, 0);
        std::deque<SplitPiece> unused;
        splitAtJunctions(spliced.get(), unused, c.winStart, c.winEnd, &fixer);
        std::vector<int> got;
        for (SplitPiece& p : fixer.pieces()) {
            got.push_back(p.read->pos);
            delete p.read;
        }
        EXPECT_EQ(c.positions, got) << c.winStart << "-" << c.winEnd;
        EXPECT_EQ(c.junctions, fixer.junctionCount()) << c.winStart << "-" << c.winEnd;
        EXPECT_TRUE(unused.empty());
    }
}

TEST(SplitPiece, Clipping)
{
    struct Case {
        int pos;
        const char* cigar;
        int clipStart, clipEnd; // in soft coordinates
        int wantPos;
        const char* wantCigar;
        int firstQuery; // query offset of the first kept base
    };
    const Case cases[] = {
        // Cut where a deletion stands: folded into the leading H.
        {1000, "10M5D20M", 1010, 1035, 1015, "15H20M", 10},
        // Cut at the back: the trailing H takes the cut length.
        {1000, "100M", 1000, 1096, 1000, "96M4H", 0},
        {1000, "100M", 1010, 1100, 1010, "10H90M", 10},
        // An insertion cut at the front shortens the leading clip.
        {1000, "5M3I20M", 1008, 1025, 1005, "5H20M", 8},
    };
    for (const Case& c : cases) {
        auto read = makeRead(c.pos, c.cigar);
        SplitPiece p;
        p.set(read.get(), 0, INT_MAX, false);
        EXPECT_TRUE(p.whole());
        EXPECT_EQ(read.get(), p.clippedRead());
        p.clipStart = c.clipStart;
        p.clipEnd = c.clipEnd;
        std::unique_ptr<Read> cut(p.clippedRead());
        ASSERT_NE(read.get(), cut.get()) << c.cigar;
        EXPECT_EQ(c.wantPos, cut->pos) << c.cigar;
        EXPECT_EQ(c.wantCigar, cut->getCigarString()) << c.cigar;
        EXPECT_EQ(uint8_t(read->quals()[c.firstQuery]), uint8_t(cut->quals()[0])) << c.cigar;
    }
    // An empty clip range leaves the read whole.
    auto read = makeRead(1000, "100M");
    SplitPiece p;
    p.set(read.get(), 0, INT_MAX, false);
    p.clipStart = 1050;
    p.clipEnd = 1050;
    EXPECT_EQ(read.get(), p.clippedRead());
}

TEST(SplitPiece, NormalizeEndHardClips)
{
    const std::pair<const char*, const char*> cases[] = {
        {"10H5D3N20M", "18H20M"}, {"20M2D4H", "20M6H"}, {"20M", "20M"}, {"3H2D10M1N5H", "5H10M6H"}};
    for (const auto& [in, want] : cases) {
        std::vector<uint32_t> c = parseCigar(in);
        normalizeEndHardClips(c);
        EXPECT_EQ(want, cigarToString(int(c.size()), c.data())) << in;
    }
}

TEST(OverhangFixer, ClipsShortMismatchingOverhangs)
{
    // Reference of 400 bases, all 'C'; a junction [200, 300).  A read of 100
    // bases ends `len` bases into the junction; `mismatches` of its last
    // `len` bases differ from the reference.
    const std::string reference(400, 'C');
    struct Case {
        int len, mismatches;
        bool clipped;
        int refEnd; // of the fixer's reference range
    };
    const Case cases[] = {
        {1, 1, true, 400},  {2, 1, true, 400},   {3, 1, false, 400}, {10, 1, false, 400}, {3, 2, true, 400},
        {40, 2, true, 400}, {41, 2, false, 400}, {5, 0, false, 400}, {5, 5, false, 202}, // overhang outside the step's reference
    };
    for (const Case& c : cases) {
        std::string bases(100, 'C');
        for (int i = 0; i < c.mismatches; ++i) bases[size_t(99 - i)] = 'G';
        auto read = makeRead(200 + c.len - 100, "100M", bases);
        OverhangFixer fixer;
        fixer.reset(40, 1, reference.data(), 0, c.refEnd);
        SplitPiece p;
        p.set(read.get(), 0, INT_MAX, false);
        fixer.addPiece(p);
        fixer.addJunction({200, 300});
        fixer.addJunction({200, 300}); // seen again: nothing changes
        ASSERT_EQ(1u, fixer.pieces().size());
        SplitPiece& got = fixer.pieces()[0];
        EXPECT_EQ(c.clipped, got.read != read.get()) << c.len << "/" << c.mismatches;
        if (c.clipped) {
            EXPECT_EQ(200u, got.read->end) << c.len;
            EXPECT_EQ(1, got.owned);
            delete got.read;
        }
        EXPECT_EQ(1u, fixer.junctionCount());
    }
    // Longer than half the read: never clipped.  Left overhang, junction
    // first: the piece starting 2 bases before the junction's end is cut.
    std::string bases(30, 'C');
    bases[0] = bases[1] = 'G';
    auto read = makeRead(298, "30M", bases);
    OverhangFixer fixer;
    fixer.reset(40, 1, reference.data(), 0, 400);
    fixer.addJunction({200, 300});
    SplitPiece p;
    p.set(read.get(), 0, INT_MAX, false);
    fixer.addPiece(p);
    SplitPiece& got = fixer.pieces()[0];
    ASSERT_NE(read.get(), got.read);
    EXPECT_EQ(300, got.read->pos);
    EXPECT_EQ("2H28M", got.read->getCigarString());
    delete got.read;
    auto shortRead = makeRead(199, "3M", "CGG"); // 2 of 3 bases overhang
    fixer.reset(40, 1, reference.data(), 0, 400);
    fixer.addJunction({200, 300});
    p.set(shortRead.get(), 0, INT_MAX, false);
    fixer.addPiece(p);
    EXPECT_EQ(shortRead.get(), fixer.pieces()[0].read);
}
