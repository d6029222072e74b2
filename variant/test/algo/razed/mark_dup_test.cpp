// Duplicate marking on hand-made windows: which pair or fragment of a set
// stays unmarked, mate information from the score file, fragments beside
// pairs, and mate fixing.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "algo/razed/mark_dup.h"
#include "algo/razed/mate_info.h"
#include "readdata/bam_record.h"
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

} // namespace
