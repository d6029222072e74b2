// Realignment of region clips to their most likely haplotype: a clip found
// once and without errors in its haplotype is placed there directly, every
// other clip exactly where the Smith-Waterman aligner puts it; and the
// trace line of a clip.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/assembler/realigned_read.h"
#include "algo/assembler/smith_waterman.h"
#include "algo/hapcall/somatic_region.h"
#include "clip_set_test_util.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

using hapcalltest::ClipSet;

const int32_t kHapStart = 1000;

Haplotype* makeHaplotype(const std::string& b, bool isRef)
{
    GenomeLoc loc;
    loc.start = kHapStart;
    loc.stop = kHapStart + (int32_t)b.size();
    loc.contigName = "chr1";
    Cigar cigar;
    cigar.appendCigarOp((int)b.size(), CigarOperator::M);
    return new Haplotype(b.c_str(), b.size(), loc, isRef, 0, cigar);
}

} // namespace

TEST(SomaticRealign, ClipsGoWhereTheAlignerPutsThem)
{
    // A reference with a dinucleotide repeat and an alternate haplotype with
    // one substitution at offset 20.
    const std::string ref = "GATTACAGGCTTCAGTCCAGTTGACGTACACACACACACACACGGTTCAACTGGATCC";
    std::string alt = ref;
    alt[20] = 'C';
    Haplotype* refHap = makeHaplotype(ref, true);
    Haplotype* altHap = makeHaplotype(alt, false);
    const std::vector<Haplotype*> haps{refHap, altHap};

    struct Case {
        const char* what;
        std::string bases;
        int32_t offset; // where the read was aligned before
        int hap;        // the haplotype its likelihoods favour
    };
    const std::vector<Case> cases = {
        {"found once in the alternate haplotype", alt.substr(8, 30), 8, 1},
        {"found once in the reference", ref.substr(0, 40), 0, 0},
        {"one mismatch against its haplotype", ref.substr(5, 14) + "A" + ref.substr(20, 20), 5, 0},
        {"inside the repeat, found more than once", ref.substr(28, 12), 28, 0},
        {"with an N", ref.substr(2, 10) + "N" + ref.substr(13, 20), 2, 0},
        {"longer than the haplotype", ref + "ACGT", 0, 0},
    };
    // Both callers' settings: each has its own scoring, and both take the
    // shortcut for a clip found once.
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain best" : "near tie");
        const RealignSettings settings = plain ? RealignSettings::plainBest() : RealignSettings::nearTie();
        ClipSet set;
        for (const Case& c : cases) set.add(c.bases, c.offset);
        std::vector<double> L;
        for (const Case& c : cases) {
            L.push_back(c.hap == 0 ? -1.0 : -9.0);
            L.push_back(c.hap == 1 ? -1.0 : -9.0);
        }
        std::vector<ReadClip> original = set.clips;
        RealignedClips realigned(set.clips);
        realignToBestHaplotype(*refHap, haps, 2, L, 0, realigned.clips, settings);
        // What the aligner itself makes of each clip, with the realignment's
        // scoring.
        SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::CLIP_OVERHANG);
        const SMITHWATERMAN::Parameters scoring(settings.match, settings.mismatch, settings.gapOpen,
                                                settings.gapExtend);
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].what);
            const Haplotype& h = *haps[(size_t)cases[i].hap];
            Cigar swCigar;
            SMITHWATERMAN::SWPairwiseAlignmentResult res(&swCigar);
            sw.align(res, h.bases, (int)h.len, cases[i].bases.c_str(), (int)cases[i].bases.size(), scoring);
            const ReadClip& c = realigned.clips[i];
            if (res.refStart < 0) {
                EXPECT_EQ(c.read, original[i].read);
                continue;
            }
            ASSERT_NE(c.read, original[i].read);
            EXPECT_EQ(c.read->pos, kHapStart + res.refStart);
            // No haplotype here has an indel, so the aligner's cigar stands
            // (left alignment leaves a cigar without indels as it is).
            EXPECT_EQ(c.read->getCigarString(), swCigar.toString());
        }
        // The clips found once: placed where they came from, one match each.
        for (size_t i : {0, 1}) {
            EXPECT_EQ(realigned.clips[i].read->pos, kHapStart + cases[i].offset) << cases[i].what;
            EXPECT_EQ(realigned.clips[i].read->getCigarString(), std::to_string(cases[i].bases.size()) + "M");
        }
    }
    delete refHap;
    delete altHap;
}

TEST(SomaticRealign, TheTwoCallersSettingsDisagree)
{
    const std::string ref = "GATTACAGGCTTCAGTCCAGTTGACGTAGCATCGGATCGTAAAAAGTCTGCCCCCATGGTTCAACTGGA";
    std::string alt = ref;
    alt[30] = 'G';
    Haplotype* refHap = makeHaplotype(ref, true);
    Haplotype* altHap = makeHaplotype(alt, false);
    const std::vector<Haplotype*> haps{refHap, altHap};
    const double inf = std::numeric_limits<double>::infinity();

    struct Case {
        const char* what;
        std::string bases;
        int32_t offset, soff, eoffFromEnd; // the clip inside the read
        double refL, altL;
        // Per caller: position offset, cigar ("" keeps the read), haplotype.
        int32_t nearPos;
        const char* nearCigar;
        int nearHap;
        int32_t plainPos;
        const char* plainCigar;
        int plainHap;
    };
    std::string mismatchAtEnd = ref.substr(0, 30);
    mismatchAtEnd[28] = 'T';
    const std::vector<Case> cases = {
        // 27 matches, a deletion of 3 and a tail of 3 matches outscore 29
        // matches and a mismatch only under the larger scores.
        {"a mismatch next to the end: a mismatch, or a deletion and a matching tail", mismatchAtEnd, 0, 0, 0, -1, -9, 0,
         "30M", 0, 0, "27M3D3M", 0},
        {"a deletion one base from the end: a mismatch, or the deletion", ref.substr(0, 20) + ref.substr(22, 1), 0, 0,
         0, -1, -9, 0, "21M", 0, 0, "20M2D1M", 0},
        {"a clip from the middle of its read: hard clips, or none", ref.substr(5, 40), 5, 4, 4, -1, -9, 9, "4H32M4H", 0,
         9, "32M", 0},
        {"the alternate ahead by 0.1: the reference, or the plain best", alt.substr(10, 40), 10, 0, 0, -1.1, -1.0, 10,
         "40M", 0, 10, "40M", 1},
        {"the alternate ahead by less than 1e-4: the earlier haplotype in both", alt.substr(10, 40), 10, 0, 0, -1.0,
         -0.99995, 10, "40M", 0, 10, "40M", 0},
        {"no likelihood but -inf: the first haplotype, or none", ref.substr(0, 30), 0, 0, 0, -inf, -inf, 0, "30M", 0, 0,
         "", -1},
    };
    for (const bool plain : {false, true}) {
        ClipSet set;
        std::vector<double> L;
        for (const Case& c : cases) {
            set.add(c.bases, c.offset);
            ReadClip& clip = set.clips.back();
            clip.soff = c.soff;
            clip.eoff = (int32_t)c.bases.size() - c.eoffFromEnd;
            clip.sloc += (uint32_t)c.soff;
            clip.eloc -= (uint32_t)c.eoffFromEnd;
            L.push_back(c.refL);
            L.push_back(c.altL);
        }
        const std::vector<ReadClip> original = set.clips;
        RealignedClips realigned(set.clips);
        realignToBestHaplotype(*refHap, haps, 2, L, 0x10, realigned.clips,
                               plain ? RealignSettings::plainBest() : RealignSettings::nearTie());
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(std::string(c.what) + (plain ? " (plain best)" : " (near tie)"));
            const std::string cigar = plain ? c.plainCigar : c.nearCigar;
            const ReadClip& r = realigned.clips[i];
            if (cigar.empty()) {
                EXPECT_EQ(r.read, original[i].read);
                continue;
            }
            ASSERT_NE(r.read, original[i].read);
            EXPECT_EQ(r.read->getCigarString(), cigar);
            EXPECT_EQ(r.read->pos, kHapStart + (plain ? c.plainPos : c.nearPos));
            EXPECT_EQ(static_cast<const RealignedRead*>(r.read)->hapIndex, plain ? c.plainHap : c.nearHap);
        }
    }
    delete refHap;
    delete altHap;
}

// The span a clip found once and exact in a haplotype would take when
// realigned to it is where the realignment puts it: through an insertion,
// from the end of a deletion, after either; a clip that the aligner would
// have to place (not found, found twice, a mismatch) has no such span.
TEST(SomaticRealign, ExactSpansAreWhereRealignmentPutsTheClip)
{
    const std::string ref = "GATTACAGGCTTCAGTCCAGTTGACGTAGCATCGGATCGTAAAAAGTCTGCCCCCATGGTTCAACTGGA";
    auto haplotype = [&](const std::string& b, const std::vector<std::pair<int, uint8_t>>& ops) {
        GenomeLoc loc;
        loc.start = kHapStart;
        loc.stop = kHapStart + (int32_t)ref.size();
        loc.contigName = "chr1";
        Cigar cigar;
        for (const auto& [n, op] : ops) cigar.appendCigarOp(n, op);
        return new Haplotype(b.c_str(), b.size(), loc, false, 0, cigar);
    };
    Haplotype* refHap = makeHaplotype(ref, true);
    // TTT after reference offset 30; reference offsets 25-27 deleted.
    const std::string ins = ref.substr(0, 30) + "TTT" + ref.substr(30);
    const std::string del = ref.substr(0, 25) + ref.substr(28);
    Haplotype* insHap = haplotype(ins, {{30, CigarOperator::M}, {3, CigarOperator::I}, {40, CigarOperator::M}});
    Haplotype* delHap = haplotype(del, {{25, CigarOperator::M}, {3, CigarOperator::D}, {42, CigarOperator::M}});
    const std::vector<Haplotype*> haps{refHap, insHap, delHap};

    std::string mismatch = ref.substr(2, 30);
    mismatch[10] = mismatch[10] == 'A' ? 'C' : 'A';
    struct Case {
        const char* what;
        std::string bases;
        std::array<bool, 3> exact; // found once and exact in ref, ins, del
    };
    const std::vector<Case> cases = {
        {"before both indels", ref.substr(2, 20), {true, true, true}},
        {"through the insertion", ins.substr(20, 25), {false, true, false}},
        {"from the end of the deletion", del.substr(25, 20), {true, false, true}},
        {"across the deletion", del.substr(15, 25), {false, false, true}},
        {"after both indels", ref.substr(40, 25), {true, true, true}},
        {"inside a homopolymer, found more than once", "AAAA", {false, false, false}},
        {"with a mismatch", mismatch, {false, false, false}},
    };
    ExactRealignedSpans spans(*refHap, RealignSettings::plainBest());
    for (size_t h = 0; h < haps.size(); ++h) {
        ClipSet set;
        for (const Case& c : cases) set.add(c.bases, 0);
        // Every clip realigned to haplotype h.
        std::vector<double> L;
        for (size_t i = 0; i < cases.size(); ++i)
            for (size_t k = 0; k < haps.size(); ++k) L.push_back(k == h ? -1.0 : -9.0);
        RealignedClips realigned(set.clips);
        realignToBestHaplotype(*refHap, haps, haps.size(), L, 0x10, realigned.clips, RealignSettings::plainBest());
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(std::string(cases[i].what) + " on haplotype " + std::to_string(h));
            int64_t s = -1, e = -1;
            const bool found = spans.span(*haps[h], set.clips[i], s, e);
            EXPECT_EQ(found, cases[i].exact[h]);
            if (!found) continue;
            const ReadClip& r = realigned.clips[i];
            ASSERT_NE(r.read, set.clips[i].read);
            EXPECT_EQ(s, (int64_t)r.sloc);
            EXPECT_EQ(e, (int64_t)r.eloc);
            EXPECT_EQ(e - s, (int64_t)r.read->end - r.read->pos);
        }
    }
    for (Haplotype* h : haps) delete h;
}

// A clip through two deletions at the right ends of their repeats: the
// plain-best realignment left-aligns every indel of the realigned cigar,
// the near-tie realignment only a lone one, so there both stay where the
// haplotype puts them.
TEST(SomaticRealign, PlainBestLeftAlignsEveryIndel)
{
    //                       0         1         2         3         4
    //                       0123456789012345678901234567890123456789012345
    const std::string ref = "GATTACAGGCACACACACTTGGCAATCGGTGTGTGTCCATTGAGCA";
    // "AC" deleted at 16-17, "GT" at 34-35.
    const std::string hap = ref.substr(0, 16) + ref.substr(18, 16) + ref.substr(36);
    Haplotype* refHap = makeHaplotype(ref, true);
    GenomeLoc loc;
    loc.start = kHapStart;
    loc.stop = kHapStart + (int32_t)ref.size();
    loc.contigName = "chr1";
    Cigar cigar;
    for (const auto& [n, op] : std::vector<std::pair<int, uint8_t>>{{16, CigarOperator::M},
                                                                    {2, CigarOperator::D},
                                                                    {16, CigarOperator::M},
                                                                    {2, CigarOperator::D},
                                                                    {10, CigarOperator::M}})
        cigar.appendCigarOp(n, op);
    Haplotype* delHap = new Haplotype(hap.c_str(), hap.size(), loc, false, 0, cigar);
    const std::vector<Haplotype*> haps{refHap, delHap};
    // Left-aligned, the first deletion takes "CA" at 9-10 (the C before the
    // repeat repeats its last base), the second "GT" at 28-29.
    for (const auto& [plain, want] : {std::make_pair(true, "9M2D17M2D16M"), std::make_pair(false, "16M2D16M2D10M")}) {
        SCOPED_TRACE(plain ? "plain best" : "near tie");
        ClipSet set;
        set.add(hap, 0);
        RealignedClips realigned(set.clips);
        realignToBestHaplotype(*refHap, haps, 2, {-9.0, -1.0}, 0x10, realigned.clips,
                               plain ? RealignSettings::plainBest() : RealignSettings::nearTie());
        const ReadClip& r = realigned.clips[0];
        ASSERT_NE(r.read, set.clips[0].read);
        EXPECT_EQ(r.read->getCigarString(), want);
        EXPECT_EQ(r.read->pos, kHapStart);
    }
    delete refHap;
    delete delHap;
}

// The trace line of a clip: its fields, the clip's bases and, after a tab,
// its qualities (+33).  A read without qualities ends at its bases, or,
// in the form that always writes the tab, at the tab; an empty clip keeps
// the tab in both forms when the read has qualities.
TEST(SomaticClipLine, TabBeforeTheQualities)
{
    ReadGroup normal;
    normal.sampleIdx = 1;
    ClipSet set;
    set.add("ACGTAC", 3);
    Read& r = set.reads.back();
    r.name = "q1";
    r.flag = 16;
    r.readGroup = &normal;
    ReadClip clip = set.clips.back();
    clip.soff = 1;
    clip.eoff = 4;
    clip.sloc = kHapStart + 4;
    struct Case {
        bool quals, tabAlways, empty;
        const char* line;
    };
    for (const Case& c : std::vector<Case>{
             {true, false, false, "R7\tN\tq1\t1005\t60\t16\tCGT\t???\n"},
             {true, true, false, "R7\tN\tq1\t1005\t60\t16\tCGT\t???\n"},
             {false, false, false, "R7\tN\tq1\t1005\t60\t16\tCGT\n"},
             {false, true, false, "R7\tN\tq1\t1005\t60\t16\tCGT\t\n"},
             {true, false, true, "R7\tN\tq1\t1005\t60\t16\t\t\n"},
             {false, true, true, "R7\tN\tq1\t1005\t60\t16\t\t\n"},
         }) {
        SCOPED_TRACE(c.line);
        r.qual = c.quals ? set.quals.back().c_str() : nullptr;
        ReadClip k = clip;
        if (c.empty) k.eoff = k.soff;
        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        dumpClipLine(f, 7, k, 1, c.tabAlways);
        std::string text(256, '\0');
        rewind(f);
        text.resize(fread(text.data(), 1, text.size(), f));
        fclose(f);
        EXPECT_EQ(text, c.line);
    }
}
