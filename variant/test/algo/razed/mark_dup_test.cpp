// Duplicate marking on hand-made windows: which pair or fragment of a set
// stays unmarked, mate information from the score file, fragments beside
// pairs, and mate fixing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "algo/razed/mark_dup.h"
#include "algo/razed/mate_info.h"
#include "base/coop.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

// Mate information from a table: (start, name) -> facts.
class TableMateInfo : public MateInfoBase {
public:
    const MateInfo* lookup(const Read* r) const override
    {
        auto it = table.find({r->pos, r->name});
        return it == table.end() ? nullptr : &it->second;
    }
    std::map<std::pair<int32_t, std::string>, MateInfo> table;
};

class Window {
public:
    // A 100-base read with every quality q (and 100M, or the given cigar).
    Read* add(const char* name, uint16_t flag, int32_t pos, int32_t mpos, uint8_t q, int32_t mtid = 0,
              uint32_t cigarOp = 100u << 4)
    {
        quals.emplace_back(100, char(q));
        cigars.push_back(cigarOp);
        reads.emplace_back();
        Read& r = reads.back();
        r.name = names.emplace_back(name).c_str();
        r.qual = quals.back().data();
        r.len = 100;
        r.flag = flag;
        r.tid = 0;
        r.pos = pos;
        r.end = uint32_t(pos + 100);
        r.mtid = (flag & BAM_FMUNMAP) && mtid < 0 ? -1 : mtid;
        r.mpos = mpos;
        r.cigar = &cigars.back();
        r.n_cigar = 1;
        r.readGroup = &group;
        r.mapq = 60;
        list.push_back(&r);
        return &r;
    }
    // Marks [0, 100000) and returns the duplicate bit of each read by name
    // and flag.
    std::map<std::string, int> mark(RazedParams params = RazedParams(), int32_t pixels = -1)
    {
        RangeBounds range{0, 0, 100000};
        std::vector<DupCounters> counters(1, DupCounters{});
        std::vector<Histogram> hist(1, makeOpticalHistogram());
        markDup(params, info, range, list, 0x20B04, decisions, {0}, counters, pixels, hist, false);
        lastCounters = counters[0];
        lastHistogram = hist[0];
        std::map<std::string, int> out;
        for (size_t i = 0; i < list.size(); ++i)
            out[std::string(list[i]->name) + "/" + std::to_string(list[i]->flag)] = decisions.duplicate[i];
        return out;
    }

    ReadGroup group;
    TableMateInfo info;
    std::deque<Read> reads;
    std::deque<std::string> names;
    std::deque<std::string> quals;
    std::deque<uint32_t> cigars;
    std::vector<Read*> list;
    RangeDecisions decisions;
    DupCounters lastCounters{};
    Histogram lastHistogram;
};

// A forward read 1 at pos and its reverse mate at mpos (both in the window).
void addPair(Window& w, const char* name, int32_t pos, int32_t mpos, uint8_t q1, uint8_t q2)
{
    w.add(name, 0x1 | 0x40 | 0x20, pos, mpos, q1);
    w.add(name, 0x1 | 0x80 | 0x10, mpos, pos, q2);
}

int dupsOf(const std::map<std::string, int>& m, const std::string& name)
{
    int n = 0;
    for (const auto& kv : m)
        if (kv.first.compare(0, name.size() + 1, name + "/") == 0) n += kv.second;
    return n;
}

TEST(MarkDupTest, BestScoringPairOfASetStaysUnmarked)
{
    Window w;
    addPair(w, "p50", 1000, 1300, 25, 25); // scores 2500 + 2500
    addPair(w, "p70", 1000, 1300, 35, 35);
    addPair(w, "p60", 1000, 1300, 30, 30);
    addPair(w, "other_orientation", 1000, 1300, 40, 40);
    // Flip the second read of the last pair to forward: another set.
    w.list.back()->flag = 0x1 | 0x80;
    const auto m = w.mark();
    EXPECT_EQ(dupsOf(m, "p70"), 0);
    EXPECT_EQ(dupsOf(m, "p50"), 2);
    EXPECT_EQ(dupsOf(m, "p60"), 2);
    EXPECT_EQ(dupsOf(m, "other_orientation"), 0);
    EXPECT_EQ(w.lastCounters[kPaired], 8u);
    EXPECT_EQ(w.lastCounters[kReads], 8u);
}

TEST(MarkDupTest, TiesGoToTheEarlierLeftReadThenOrdinalThenName)
{
    // Equal scores.  With 5S95M at 1005 and 100M at 1000 the 5' ends agree,
    // but the left read of the second starts later.
    Window w;
    w.add("b_late", 0x1 | 0x40 | 0x20, 1005, 1300, 30);
    static const uint32_t clipped[2] = {(5u << 4) | 4u, (95u << 4) | 0u};
    w.reads.back().cigar = clipped;
    w.reads.back().n_cigar = 2;
    w.reads.back().end = 1005 + 95;
    w.add("b_late", 0x1 | 0x80 | 0x10, 1300, 1005, 30);
    addPair(w, "c_early", 1000, 1300, 30, 30);
    auto m = w.mark();
    EXPECT_EQ(dupsOf(m, "c_early"), 0);
    EXPECT_EQ(dupsOf(m, "b_late"), 2);
    // With output_dup_read_name the smaller name decides first.
    RazedParams p;
    p.output_dup_read_name = 1;
    m = w.mark(p);
    EXPECT_EQ(dupsOf(m, "b_late"), 0);
    EXPECT_EQ(dupsOf(m, "c_early"), 2);
}

TEST(MarkDupTest, MateInformationFromTheScoreFile)
{
    Window w;
    // Two reads whose mates lie 5000 bases on: one line each in the score
    // file; the better mate score wins.
    w.add("far1", 0x1 | 0x40 | 0x20, 2000, 7000, 30);
    w.add("far2", 0x1 | 0x40 | 0x20, 2000, 7000, 30);
    w.info.table[{2000, "far1"}] = MateInfo{7099, 7100, 100, 0x93, 5};
    w.info.table[{2000, "far2"}] = MateInfo{7099, 7100, 900, 0x93, 6};
    // A third without a line is never a duplicate...
    w.add("nomate", 0x1 | 0x40 | 0x20, 2000, 7000, 40);
    // ...and a fragment at the same 5' end and strand is one, even with the
    // best score; a fragment whose flags say its mate is mapped (but the mate
    // took no part) is not.
    w.add("frag", 0x0, 2000, -1, 41, -1);
    w.add("near_mate_missing", 0x1 | 0x40 | 0x20, 2000, 2200, 41);
    const auto m = w.mark();
    EXPECT_EQ(dupsOf(m, "far1"), 1);
    EXPECT_EQ(dupsOf(m, "far2"), 0);
    EXPECT_EQ(dupsOf(m, "nomate"), 0);
    EXPECT_EQ(dupsOf(m, "frag"), 1);
    EXPECT_EQ(dupsOf(m, "near_mate_missing"), 0);
}

TEST(MarkDupTest, FragmentsWithoutAPair)
{
    Window w;
    w.add("f_low", 0x0, 3000, -1, 20, -1);
    w.add("f_high", 0x0, 3000, -1, 30, -1);
    w.add("f_rev", 0x10, 2901, -1, 10, -1); // reverse: 5' end 3000, other strand
    w.add("mate_unmapped", 0x1 | 0x40 | 0x8, 3000, 3000, 10, 0);
    auto m = w.mark();
    EXPECT_EQ(dupsOf(m, "f_high"), 0);
    EXPECT_EQ(dupsOf(m, "f_low"), 1);
    EXPECT_EQ(dupsOf(m, "mate_unmapped"), 1);
    EXPECT_EQ(dupsOf(m, "f_rev"), 0);
    EXPECT_EQ(w.lastCounters[kUnpaired], 4u);
}

TEST(MarkDupTest, OpticalDuplicatesOfASet)
{
    Window w;
    addPair(w, "M:1:FC:1:1101:1000:2000", 1000, 1300, 30, 30);
    addPair(w, "M:1:FC:1:1101:1050:2080", 1000, 1300, 31, 31);
    w.mark(RazedParams(), 100);
    EXPECT_EQ(w.lastCounters[kOpticalDup], 1u);
    ASSERT_EQ(w.lastHistogram.bins.size(), 1u);
    EXPECT_EQ(w.lastHistogram.bins[0], 1);
    w.mark(RazedParams(), 50);
    EXPECT_EQ(w.lastCounters[kOpticalDup], 0u);
    w.mark(RazedParams(), -1);
    EXPECT_EQ(w.lastCounters[kOpticalDup], 0u);
    EXPECT_TRUE(w.lastHistogram.bins.empty());
}

TEST(MarkDupTest, MateFixesAgreeFlagsAndInsertSizes)
{
    Window w;
    Read* a = w.add("pair", 0x1 | 0x40, 1000, 1300, 30); // says mate forward: wrong
    Read* b = w.add("pair", 0x1 | 0x80 | 0x10, 1300, 1000, 30);
    a->isize = 0;
    b->isize = -400;
    RangeBounds range{0, 0, 100000};
    fixMates(RazedParams(), w.info, range, w.list, 0x900, w.decisions);
    ASSERT_TRUE(w.decisions.hasFix[0]);
    EXPECT_EQ(w.decisions.fix[0].flags, 0x1 | 0x40 | 0x20);
    EXPECT_EQ(w.decisions.fix[0].isize, 400);
    EXPECT_FALSE(w.decisions.hasFix[1]); // already right
    // Out of range: no fix.
    RangeBounds later{1200, 1200, 100000};
    fixMates(RazedParams(), w.info, later, w.list, 0x900, w.decisions);
    EXPECT_FALSE(w.decisions.hasFix[0]);
}

// A hot locus, large enough for the chunked passes: pairs stacked on a few
// hundred bases (most of them duplicates), names that come back a third and
// fourth time, reads with far mates (some answered by the score file),
// fragments, unmapped mates, and a range that cuts the window.  The pool
// must give the decisions, fixes and counts of one pass.
TEST(MarkDupTest, NarrowRangesDecideAsTheWholeWindow)
{
    // A pile of pairs, fragments and reads with an unmapped mate, marked in
    // narrow slices of the window (each holding a few of its reads, so that
    // the ends that decide nothing there are left out): every read gets the
    // decision of one pass over the whole window, and the slices' counts and
    // optical histograms add up to that pass's.
    Window w;
    std::mt19937 rng(7);
    for (int k = 0; k < 3000; ++k) {
        const int32_t p1 = 10000 + int32_t(rng() % 300), p2 = p1 + 20 + int32_t(rng() % 200);
        const std::string name = "PILE:1:FC:1:" + std::to_string(1101 + rng() % 2) + ":" + std::to_string(rng() % 400) +
                                 ":" + std::to_string(k);
        const uint8_t q1 = uint8_t(10 + rng() % 30), q2 = uint8_t(10 + rng() % 30);
        switch (k % 10) {
        case 3:
            w.add(name.c_str(), uint16_t(rng() % 2 ? 0x10 : 0x0), p1, -1, q1, -1);
            break;
        case 7:
            w.add(name.c_str(), 0x1 | 0x40 | 0x8, p1, p1, q1);
            break;
        default:
            w.add(name.c_str(), 0x1 | 0x40 | 0x20, p1, p2, q1);
            w.add(name.c_str(), 0x1 | 0x80 | 0x10, p2, p1, q2);
        }
    }
    std::stable_sort(w.list.begin(), w.list.end(), [](const Read* a, const Read* b) { return a->pos < b->pos; });
    const std::map<std::string, int> whole = w.mark(RazedParams(), 100);
    const DupCounters wholeCounts = w.lastCounters;
    const std::vector<uint8_t> wholeDup = w.decisions.duplicate;
    ASSERT_GT(wholeCounts[kOpticalDup], 0u);
    ASSERT_GT(std::count(wholeDup.begin(), wholeDup.end(), 1), 500);
    std::vector<DupCounters> counts(1, DupCounters{});
    std::vector<Histogram> hist(1, makeOpticalHistogram());
    size_t decided = 0;
    for (int32_t from = 10000; from < 10600; from += 40) {
        const RangeBounds range{from, from, from + 40};
        RangeDecisions d;
        markDup(RazedParams(), w.info, range, w.list, 0x20B04, d, {0}, counts, 100, hist, false);
        for (size_t i = 0; i < w.list.size(); ++i)
            if (range.inRange(*w.list[i])) {
                ++decided;
                ASSERT_EQ(d.duplicate[i], wholeDup[i]) << w.list[i]->name << " at " << w.list[i]->pos;
            }
    }
    EXPECT_EQ(decided, w.list.size());
    EXPECT_EQ(counts[0], wholeCounts);
    EXPECT_EQ(hist[0].bins, w.lastHistogram.bins);
}

TEST(MarkDupTest, ChunkedPassesOnAPoolDecideAsOnePass)
{
    Window w;
    std::mt19937 rng(93);
    struct Spec {
        std::string name;
        uint16_t flag;
        int32_t pos, mpos;
        uint8_t q;
    };
    std::vector<Spec> specs;
    const int pairs = int(kParallelMarkReads / 2) + 3000;
    for (int k = 0; k < pairs; ++k) {
        const int32_t p1 = 10000 + int32_t(rng() % 400), p2 = p1 + 150 + int32_t(rng() % 20);
        // Every 97th name is reused by the next pair: four reads of one name.
        const std::string name = "HOT:1:FC:1:" + std::to_string(1101 + rng() % 4) + ":" + std::to_string(rng() % 3000) +
                                 ":" + std::to_string(k - (k % 97 == 1 ? 1 : 0));
        const uint8_t q1 = uint8_t(10 + rng() % 30), q2 = uint8_t(10 + rng() % 30);
        switch (k % 50) {
        case 7: // far mate, with or without a score line
            specs.push_back({name, 0x1 | 0x40 | 0x20, p1, p1 + 9000, q1});
            if (k % 100 == 7) w.info.table[{p1, name}] = MateInfo{p1 + 9099, p1 + 9100, int32_t(rng() % 3000), 0x93, k};
            break;
        case 11: // fragment
            specs.push_back({name, uint16_t(rng() % 2 ? 0x10 : 0x0), p1, -1, q1});
            break;
        case 13: // mate unmapped
            specs.push_back({name, 0x1 | 0x40 | 0x8, p1, p1, q1});
            break;
        default:
            specs.push_back({name, 0x1 | 0x40 | 0x20, p1, p2, q1});
            specs.push_back({name, 0x1 | 0x80 | 0x10, p2, p1, q2});
        }
    }
    std::stable_sort(specs.begin(), specs.end(), [](const Spec& a, const Spec& b) { return a.pos < b.pos; });
    for (const Spec& s : specs) w.add(s.name.c_str(), s.flag, s.pos, s.mpos, s.q, s.mpos < 0 ? -1 : 0);
    ASSERT_GE(w.list.size(), kParallelMarkReads);
    thread_coop pool(nullptr);
    pool.start(3);
    // The range starts inside the window, so that ordinals and counts
    // depend on where the chunks are cut.
    const RangeBounds range{10100, 10100, 10400};
    for (const bool fixes : {false, true}) {
        SCOPED_TRACE(fixes ? "with mate fixes" : "marking only");
        RangeDecisions expect, got;
        std::vector<DupCounters> countExpect(1, DupCounters{}), countGot(1, DupCounters{});
        std::vector<Histogram> histExpect(1, makeOpticalHistogram()), histGot(1, makeOpticalHistogram());
        markDup(RazedParams(), w.info, range, w.list, 0x20B04, expect, {0}, countExpect, 100, histExpect, fixes);
        markDup(RazedParams(), w.info, range, w.list, 0x20B04, got, {0}, countGot, 100, histGot, fixes, &pool);
        EXPECT_EQ(got.duplicate, expect.duplicate);
        EXPECT_EQ(got.evaluated, expect.evaluated);
        EXPECT_EQ(got.hasFix, expect.hasFix);
        for (size_t i = 0; i < got.fix.size() && i < expect.fix.size(); ++i)
            ASSERT_TRUE(got.fix[i].flags == expect.fix[i].flags && got.fix[i].isize == expect.fix[i].isize) << i;
        EXPECT_EQ(countGot[0], countExpect[0]);
        EXPECT_EQ(histGot[0].bins, histExpect[0].bins);
        // The window holds duplicates, optical ones and reads left alone.
        const size_t dups = size_t(std::count(expect.duplicate.begin(), expect.duplicate.end(), 1));
        EXPECT_GT(dups, w.list.size() / 4);
        EXPECT_LT(dups, w.list.size());
        EXPECT_GT(countExpect[0][kOpticalDup], 0u);
    }
    RangeDecisions expect, got;
    fixMates(RazedParams(), w.info, range, w.list, 0x900, expect);
    fixMates(RazedParams(), w.info, range, w.list, 0x900, got, &pool);
    EXPECT_EQ(got.hasFix, expect.hasFix);
    pool.stop();
}

} // namespace
