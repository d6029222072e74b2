// Read clips: window clips with quality and adapter trimming, mate links
// with capped qualities, and the read-list utilities.
#include "readdata/cigar_test_util.h"
#include "readdata/read_clip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

uint32_t queryLength(const char* cigar)
{
    uint32_t q = 0;
    for (uint32_t w : parseCigar(cigar))
        if (bam_cigar_query(int(w & 15))) q += w >> 4;
    return q;
}

struct Spec {
    const char* name;
    int pos;
    const char* cigar;
    std::string bases;          // empty: 'A' for every query base
    std::vector<uint8_t> quals; // empty: all 30
    uint16_t flag;
    int mpos;
    int isize;
    std::string aux;

    Spec(const char* n, int p, const char* c, std::string b = std::string(), std::vector<uint8_t> q = {},
         uint16_t f = 0, int mp = -1, int is = 0, std::string a = std::string())
        : name(n), pos(p), cigar(c), bases(std::move(b)), quals(std::move(q)), flag(f), mpos(mp), isize(is),
          aux(std::move(a))
    {}
};

// Reads built from specs, owned together, listed in order.
struct Reads {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> list;
    Read* add(Spec s)
    {
        uint32_t n = queryLength(s.cigar);
        if (s.bases.empty()) s.bases.assign(n, 'A');
        if (s.quals.empty()) s.quals.assign(n, 30);
        auto c = parseCigar(s.cigar);
        bam1_t* b = bam1_init();
        if (bam1_build(b, s.name, int(std::strlen(s.name)), s.flag, 0, s.pos, s.pos + 1, 60, int(c.size()), c.data(), 0,
                       s.mpos, s.isize, int(n), s.bases.c_str(), s.quals.data(), int(s.aux.size()),
                       reinterpret_cast<const uint8_t*>(s.aux.data())) != 0)
            std::abort();
        owned.emplace_back(new BAMRead(b, nullptr, false));
        bam1_destroy(b);
        list.push_back(owned.back().get());
        return owned.back().get();
    }
};

constexpr uint16_t kPairFwd = BAM_FPAIRED | BAM_FMREVERSE;
constexpr uint16_t kPairRev = BAM_FPAIRED | BAM_FREVERSE;

TEST(ReadClip, MakeClipTable)
{
    struct Case {
        Spec spec;
        uint32_t a, b;
        int flags;
        bool ok;
        int soff, eoff;
        uint32_t sloc, eloc;
    };
    std::vector<uint8_t> lowEnds(20, 30);
    lowEnds[0] = lowEnds[1] = lowEnds[19] = 5;
    const Case cases[] = {
        // Whole read, soft clips in (unclipped span) or out (flag 1).
        {{"a", 100, "5S10M5S", "", {}}, 0, 1000, 0, true, 0, 20, 95, 115},
        {{"a", 100, "5S10M5S", "", {}}, 0, 1000, 1, true, 5, 15, 100, 110},
        // Cut by the window.
        {{"a", 100, "10M", "", {}}, 103, 107, 0, true, 3, 7, 103, 107},
        // Quality ends trimmed.
        {{"a", 100, "20M", "", lowEnds}, 0, 1000, 0, true, 2, 19, 102, 119},
        // Window start inside a deletion moves to its end; end inside one
        // moves to its start.
        {{"a", 100, "5M5D5M", "", {}}, 107, 1000, 0, true, 5, 10, 110, 115},
        {{"a", 100, "5M5D5M", "", {}}, 0, 107, 0, true, 0, 5, 100, 105},
        // An insertion at the window start begins the clip; one at the
        // window end belongs to it.
        {{"a", 100, "5M3I5M", "", {}}, 105, 1000, 0, true, 5, 13, 105, 110},
        {{"a", 100, "5M3I5M", "", {}}, 0, 105, 0, true, 0, 8, 100, 105},
        // Outside the window.
        {{"a", 100, "10M", "", {}}, 110, 1000, 0, false, 0, 0, 0, 0},
        // Every quality below the minimum.
        {{"a", 100, "4M", "", {1, 2, 3, 4}}, 0, 1000, 0, false, 0, 0, 0, 0},
        // A leading soft clip reaching before position 0: those bases never
        // enter a clip.
        {{"a", 2, "5S5M", "", {}}, 0, 1000, 0, true, 3, 10, 0, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.spec.cigar) + " [" + std::to_string(c.a) + "," + std::to_string(c.b) + ") f" +
                     std::to_string(c.flags));
        Reads reads;
        Read* r = reads.add(c.spec);
        ReadClip clip;
        ASSERT_EQ(makeReadClip(r, c.a, c.b, 20, clip, c.flags), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(clip.soff, c.soff);
        EXPECT_EQ(clip.eoff, c.eoff);
        EXPECT_EQ(clip.sloc, c.sloc);
        EXPECT_EQ(clip.eloc, c.eloc);
        EXPECT_EQ(clip.mate, nullptr);
        EXPECT_EQ(clip.matchCap, 20);
        EXPECT_EQ(clip.mismatchCap, 0);
        EXPECT_EQ(clip.indelCap, 255);
    }
}

TEST(ReadClip, AdapterTrimmingOfInwardPairs)
{
    Reads reads;
    // Forward read at 1000 with 200 aligned bases, mate reverse, insert 150.
    Read* f = reads.add({"p", 1000, "200M", "", {}, kPairFwd, 1100, 150});
    ReadClip c;
    ASSERT_TRUE(makeReadClip(f, 0, 100000, 0, c, 2));
    EXPECT_EQ(c.sloc, 1000u);
    EXPECT_EQ(c.eloc, 1150u);
    EXPECT_EQ(c.eoff - c.soff, 150);
    // Without flag 2 the read stays whole.
    ASSERT_TRUE(makeReadClip(f, 0, 100000, 0, c, 0));
    EXPECT_EQ(c.eloc, 1200u);
    // Reverse mate of 200 bases at 1100, its mate at 1000: trimmed to start
    // at the mate position only when it reaches before it.
    Read* r = reads.add({"q", 950, "200M", "", {}, kPairRev, 1000, -150});
    ASSERT_TRUE(makeReadClip(r, 0, 100000, 0, c, 2));
    EXPECT_EQ(c.sloc, 1000u);
    EXPECT_EQ(c.soff, 50);
    EXPECT_EQ(c.eloc, 1150u);
}

TEST(ReadClip, MateOverlapCapsQualities)
{
    Reads reads;
    std::string b1(50, 'A'), b2(50, 'A');
    b2[10] = 'C';
    std::string bi(50, 'Z'); // quality 57
    Read* r1 = reads.add(
        {"m", 100, "50M", b1, std::vector<uint8_t>(50, 35), kPairFwd, 100, 50, "BIZ" + bi + std::string(1, '\0')});
    Read* r2 = reads.add({"m", 100, "50M", b2, std::vector<uint8_t>(50, 38), kPairRev, 100, -50});
    std::vector<ReadClip> clips;
    makeReadClips(0, 1000, 0, reads.list, clips, 0);
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].read, r1) << "forward before reverse";
    linkMateClips(clips, 20, 0, 255);
    ASSERT_EQ(clips[0].mate, &clips[1]);
    ASSERT_EQ(clips[1].mate, &clips[0]);
    EXPECT_EQ(clips[0].ovlLen, 50);
    EXPECT_EQ(clips[0].ovlOff, 0);
    char buf[64];
    const char* q = clips[0].getQuals(buf);
    EXPECT_EQ(q, buf);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(uint8_t(q[i]), i == 10 ? 0 : 20) << i;
    EXPECT_EQ(clips[1].getQual(10), 0);
    EXPECT_EQ(clips[1].getQual(11), 20);
    // Indel qualities: unchanged with cap 255, at most '5' (53) with 20.
    const char* ins = clips[0].getInsQuals(buf);
    EXPECT_EQ(std::string(ins, 50), bi);
    const char* none = clips[1].getDelQuals(buf);
    EXPECT_EQ(std::string(none, 50), std::string(50, 'N'));
    clips[0].indelCap = 20;
    ins = clips[0].getInsQuals(buf);
    EXPECT_EQ(std::string(ins, 50), std::string(50, '5'));
    // A clip without a mate hands out the read's own qualities.
    ReadClip lone;
    ASSERT_TRUE(makeReadClip(r2, 110, 120, 0, lone, 0));
    EXPECT_EQ(lone.getQuals(buf), r2->quals() + 10);
    EXPECT_EQ(lone.getQual(15), 38);
}

TEST(ReadClip, LinkingPairsOnlyTwoOfOneName)
{
    Reads reads;
    for (int i = 0; i < 3; ++i) reads.add({"t", 100 + i, "20M", "", {}, kPairFwd, 100, 40});
    std::vector<ReadClip> clips;
    makeReadClips(0, 1000, 0, reads.list, clips, 0);
    linkMateClips(clips, 20, 0, 255);
    ASSERT_EQ(clips.size(), 3u);
    EXPECT_EQ(clips[0].mate, &clips[1]);
    EXPECT_EQ(clips[1].ovlOff, 0);
    EXPECT_EQ(clips[0].ovlOff, 1);
    EXPECT_EQ(clips[0].ovlLen, 19);
    EXPECT_EQ(clips[2].mate, nullptr);

    std::vector<int> mates;
    makeReadClipsWithIndex(0, 1000, reads.list, clips, mates);
    EXPECT_EQ(mates, (std::vector<int>{2, 0, 0}));
}

TEST(ReadClip, SelectReadClipsAddsMatesOutsideTheWindow)
{
    Reads reads;
    Read* a = reads.add({"s", 100, "50M", "", {}, kPairFwd, 120, 70});
    Read* b = reads.add({"s", 120, "50M", "", {}, kPairRev, 100, -70});
    reads.add({"o", 500, "50M", "", {}, kPairFwd, 520, 70});
    reads.add({"o", 520, "50M", "", {}, kPairRev, 500, -70});
    std::vector<ReadClip> clips, mates;
    // Window [100, 115) holds only a.
    makeReadClips(100, 115, 0, reads.list, clips, 0);
    ASSERT_EQ(clips.size(), 1u);
    selectReadClips(clips, reads.list, mates, 20, 255, 20);
    ASSERT_EQ(mates.size(), 1u) << "the pair outside the window adds nothing";
    EXPECT_EQ(mates[0].read, b);
    EXPECT_EQ(mates[0].soff, 0);
    EXPECT_EQ(mates[0].eoff, 50);
    // The reads overlap on [120, 150), which lies beyond the window clip of
    // a: no overlap is left to cap, so nothing is linked.
    EXPECT_EQ(clips[0].read, a);
    EXPECT_EQ(clips[0].mate, nullptr);
    EXPECT_EQ(mates[0].mate, nullptr);

    std::vector<ReadClip> wide, wideMates;
    makeReadClips(0, 1000, 0, reads.list, wide, 0);
    selectReadClips(wide, reads.list, wideMates, 20, 255, 20);
    EXPECT_EQ(wideMates.size(), 4u);
    // a overlaps b on [120, 150): 30 bases from a's offset 20.
    const ReadClip* ca = wide[0].read == a ? &wide[0] : &wide[1];
    ASSERT_NE(ca->mate, nullptr);
    EXPECT_EQ(ca->mate->read, b);
    EXPECT_EQ(ca->mate->mate, ca);
    EXPECT_EQ(ca->ovlOff, 20);
    EXPECT_EQ(ca->ovlLen, 30);
    EXPECT_EQ(ca->mate->ovlOff, 0);
    EXPECT_EQ(ca->mismatchCap, 255);
    EXPECT_EQ(ca->indelCap, 20);
}

TEST(ReadClip, AdapterClipAroundASite)
{
    std::vector<uint8_t> lowFront(30, 30);
    lowFront[0] = lowFront[1] = 5;
    struct Case {
        Spec spec;
        uint32_t a, b, site;
        int pad;
        bool ok;
        int soff, eoff;
        uint32_t sloc, eloc;
    } cases[] = {
        // Far from the site: cut to the window, widened by the pad.
        {{"a", 100, "50M", "", {}}, 110, 140, 120, 1, true, 10, 40, 109, 141},
        // Starting at the site: the quality-trimmed range is used...
        {{"b", 120, "30M", "", lowFront}, 110, 160, 120, 2, true, 2, 30, 120, 152},
        // ...but away from it the trimmed bases come back.
        {{"c", 120, "30M", "", lowFront}, 110, 160, 200, 2, true, 0, 30, 118, 152},
        // A leading insertion widens the start.
        {{"d", 120, "2I28M", "", {}}, 110, 160, 120, 2, true, 0, 30, 116, 150},
        // Window past the read.
        {{"e", 100, "10M", "", {}}, 110, 160, 120, 2, false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec.name);
        Reads reads;
        Read* r = reads.add(c.spec);
        ReadClip clip;
        ASSERT_EQ(r->getAdapterClip(c.a, c.b, c.site, c.pad, 20, clip), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(clip.read, r);
        EXPECT_EQ(clip.soff, c.soff);
        EXPECT_EQ(clip.eoff, c.eoff);
        EXPECT_EQ(clip.sloc, c.sloc);
        EXPECT_EQ(clip.eloc, c.eloc);
    }
}

TEST(ReadClip, ReadListUtilities)
{
    Reads reads;
    Read* p1 = reads.add({"p", 100, "10M", "", {}, kPairFwd, 105, 15});
    Read* u = reads.add({"u", 102, "10M", "", {}, 0});
    Read* f1 = reads.add({"f", 104, "10M", "", {}, kPairFwd, 500, 400});
    Read* p2 = reads.add({"p", 105, "10M", "", {}, kPairRev, 100, -15});
    Read* d = reads.add({"d", 106, "10M", "", {}, kPairFwd | BAM_FDUP, 107, 11});
    Read* d2 = reads.add({"d", 107, "10M", "", {}, kPairRev, 106, -11});
    Read* f2 = reads.add({"f", 500, "10M", "", {}, kPairRev, 104, -400});

    std::list<Read*> from = reads.list, to;
    extractOverlappingPairs(from, to);
    EXPECT_EQ(to, (std::list<Read*>{p1, p2, d, d2}));
    EXPECT_EQ(from, (std::list<Read*>{u, f1, f2})) << "mates that do not overlap stay";

    from = reads.list;
    to.clear();
    extractMatePairs(from, to, BAM_FDUP);
    EXPECT_EQ(to, (std::list<Read*>{p1, p2, f1, f2}));
    EXPECT_EQ(from, (std::list<Read*>{u, d, d2}));

    from = reads.list;
    to.clear();
    extractOverlappingMates(from, to);
    // Candidates: reads whose mate starts before their own end.
    EXPECT_EQ(to, (std::list<Read*>{p1, p2, d, d2}));

    // A supplementary record of the mate that meets the read first (an
    // aligner's split of the mate) is not the mate.
    Reads split;
    Read* s1 = split.add({"s", 100, "10M", "", {}, kPairFwd | BAM_FREAD1, 106, 16});
    Read* sx = split.add({"s", 103, "4M", "", {}, kPairRev | BAM_FREAD2 | BAM_FSUPPLEMENTARY, 100, -7});
    Read* s2 = split.add({"s", 106, "10M", "", {}, kPairRev | BAM_FREAD2, 100, -16});
    from = split.list;
    to.clear();
    extractOverlappingPairs(from, to);
    EXPECT_EQ(to, (std::list<Read*>{s1, s2}));
    EXPECT_EQ(from, (std::list<Read*>{sx}));
}

// Two pairs under one name (inputs that reuse read names), starting at the
// same base: each read meets its own mate, whatever the list order; and how
// well two reads fit as mates.
TEST(ReadClip, PairsThatShareAName)
{
    constexpr uint16_t r1 = BAM_FREAD1, r2 = BAM_FREAD2;
    Reads reads;
    Read* a1 = reads.add({"s", 200, "10M", "", {}, kPairFwd | r1, 205, 15});
    Read* b1 = reads.add({"s", 200, "10M", "", {}, kPairFwd | r1, 208, 18});
    Read* a2 = reads.add({"s", 205, "10M", "", {}, kPairRev | r2, 200, -15});
    Read* b2 = reads.add({"s", 208, "10M", "", {}, kPairRev | r2, 200, -18});
    for (const std::list<Read*>& order :
         {std::list<Read*>{a1, b1, a2, b2}, std::list<Read*>{b1, a1, a2, b2}, std::list<Read*>{a1, b1, b2, a2}}) {
        std::list<Read*> from = order, to;
        extractOverlappingMates(from, to);
        ASSERT_EQ(to.size(), 4u);
        std::set<std::pair<Read*, Read*>> pairs;
        for (auto it = to.begin(); it != to.end(); std::advance(it, 2)) pairs.insert(std::minmax(*it, *std::next(it)));
        EXPECT_EQ(pairs, (std::set<std::pair<Read*, Read*>>{std::minmax(a1, a2), std::minmax(b1, b2)}));
    }
    Read* u1 = reads.add({"u", 300, "10M", "", {}, 0});
    Read* u2 = reads.add({"u", 302, "10M", "", {}, BAM_FSUPPLEMENTARY});
    Read* stale = reads.add({"s", 205, "10M", "", {}, kPairRev | r2, 190, -15});
    struct Case {
        const Read *x, *y;
        int fit;
    } cases[] = {{a1, a2, 2}, {a2, a1, 2}, {a1, b1, 0}, {a2, b2, 0}, {b2, a1, 1}, {a1, stale, 1}, {u1, u2, 2}};
    for (const Case& c : cases) EXPECT_EQ(mateFit(*c.x, *c.y), c.fit) << c.x->pos << " " << c.y->pos;
}

} // namespace
