// The windowed read-pair stage on a small hand-made contig: discordant
// pairs across a deletion join its two breakpoints and count into the
// search intervals, mate-unmapped reads gather insertion support, reads are
// fetched only in sub-windows with mate evidence, and a pooled run gives
// what a serial one gives.
#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "algo/sv/read_pair_stage.h"
#include "algo/sv/sv_evidence.h"
#include "base/coop.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

std::string randomBases(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[g() % 4];
    return s;
}

struct Stage {
    std::string g = randomBases(20000, 5);
    std::string inserted = randomBases(100, 6);
    PackPool pool;
    std::deque<PointMtStruct> points;
    std::vector<PointMtStruct*> list;
    std::vector<PMUGroup> groups;
    ReadGroup tumorRg, normalRg;
    std::deque<Read> reads;
    std::map<std::string, std::vector<MateRecord>> mates;
    std::map<std::string, int> contigIndex{{"chr1", 0}};
    FilteredReadMap filtered;
    PointIndex pointIndex;
    SearchIntervals intervals = makeSearchIntervals();
    BNDIndex target; // a connected breakend with an interval around the deletion
    BreakendPairMap connected;
    InsertionCandidateMap insertions;
    std::vector<Contig> contigTable{{"chr1", 0, 20000}};
    ReadPairStage st;
    int fetches = 0;

    bool seedKeys = false;

    // off: the keys of the point index; seedKeys: the breakpoints carry the
    // seed codes rather than the loader's.
    explicit Stage(PointKeyOffset off = kKeyByPosition, bool seed = false) : seedKeys(seed)
    {
        tumorRg.sampleIdx = 0;
        normalRg.sampleIdx = 1;
        // A deletion of 5000..7999 (0-based): 'R' at 5001, 'L' at 8001; an
        // insertion at 12000: 'R' and 'L' at 12001 whose clips are novel.
        point('R', 5001, g.substr(8000, 40), g.substr(4940, 60));
        point('L', 8001, g.substr(4960, 40), g.substr(8000, 60));
        point('R', 12001, inserted.substr(0, 40), g.substr(11940, 60));
        point('L', 12001, inserted.substr(60, 40), g.substr(12000, 60));
        std::vector<uint32_t> contigOf(list.size(), 0);
        pointIndex = buildPointIndex(list, contigOf, 1, off);
        // Three tumor pairs and one normal pair across the deletion.
        for (int i = 0; i < 4; ++i) addPair("d" + std::to_string(i), 4700 + 10 * i, 7600 + 10 * i, i < 3);
        // Mate-unmapped tumor reads on both sides of the insertion.
        for (int i = 0; i < 3; ++i) {
            addUnmappedMate("f" + std::to_string(i), 11600 + 10 * i, true);
            addUnmappedMate("r" + std::to_string(i), 11700 + 10 * i, false);
        }
        for (auto& [c, v] : mates)
            std::stable_sort(v.begin(), v.end(),
                             [](const MateRecord& a, const MateRecord& b) { return a.pos < b.pos; });
        target.contig2 = 0;
        intervals[0][1][0][4480].push_back(RPRangeStruct{5020, 7400, 8500, &target});

        st.intervals = &intervals;
        st.widest = 620;
        st.pointIndex = &pointIndex;
        st.pointKeyOffset = off;
        st.breakpoints = &list;
        st.groups = &groups;
        st.contigIndex = &contigIndex;
        st.filtered = &filtered;
        st.mates = &mates;
        st.connected = &connected;
        st.insertions = &insertions;
        st.fetch = [this](const std::string& contig, uint32_t beg, uint32_t end, std::list<Read*>& out) {
            ++fetches;
            for (Read& r : reads)
                if (contig == "chr1" && uint32_t(r.pos) >= beg && uint32_t(r.pos) < end) out.push_back(&r);
        };
    }
    ~Stage() { releaseBreakendPairs(connected); }

    void point(char side, uint32_t pos, const std::string& clip, const std::string& anchor)
    {
        PointMtStruct r;
        r.side = side;
        r.pos = pos;
        r.end = int32_t(pos + 2);
        r.support = 5;
        r.mapqSum = 300;
        r.depth = 20;
        EXPECT_TRUE(packBreakpoint(r, clip, anchor, pool));
        if (seedKeys)
            fillSeedKeys(r, 20);
        else
            fillKeys(r, 20);
        points.push_back(r);
        list.push_back(&points.back());
    }
    Read& read(const std::string& name, int32_t pos, int32_t mpos, uint16_t flag, bool tumor)
    {
        static std::deque<std::string> names;
        names.push_back(name);
        Read r;
        r.name = names.back().c_str();
        r.pos = pos;
        r.end = uint32_t(pos + 100);
        r.mpos = mpos;
        r.flag = flag;
        r.mapq = 60;
        r.readGroup = tumor ? &tumorRg : &normalRg;
        reads.push_back(r);
        return reads.back();
    }
    // The record of `of`, filed at its mate `at`.
    void record(const Read& of, const Read* at, int pairClass, bool tumor)
    {
        ReadPairEvidence e;
        e.mateContig = "chr1";
        e.matePos = at != nullptr ? at->pos : of.mpos;
        e.name = of.name;
        e.flag = of.flag;
        e.pairClass = pairClass;
        e.tumor = tumor ? 1 : 0;
        e.forward = (of.flag & 0x10) == 0;
        e.readContig = "chr1";
        e.readPos = uint32_t(of.pos);
        e.mapq = 60;
        e.readEnd = int32_t(of.end);
        MateRecord m;
        ASSERT_TRUE(parseMateRecord(formatReadPairEvidence(e), m));
        mates["chr1"].push_back(m);
    }
    void addPair(const std::string& name, int32_t a, int32_t b, bool tumor)
    {
        Read& fwd = read(name, a, b, 0x1 | 0x20 | 0x40, tumor);
        Read& rev = read(name, b, a, 0x1 | 0x10 | 0x80, tumor);
        record(rev, &fwd, 0, tumor);
        record(fwd, &rev, 0, tumor);
    }
    void addUnmappedMate(const std::string& name, int32_t a, bool forward)
    {
        Read& r = read(name, a, a, uint16_t(0x1 | 0x8 | (forward ? 0 : 0x10)), true);
        record(r, nullptr, 2, true);
    }
};

} // namespace

// TNsv's breakpoints filed by position with the loader's codes, and
// TNfocus's filed by search upper bound with the seed codes, find the same.
TEST(ReadPairStage, DeletionPairsAndInsertionSupport)
{
    for (const bool upperBound : {false, true}) {
        SCOPED_TRACE(upperBound ? "by upper bound" : "by position");
        Stage s(upperBound ? kKeyByUpperBound : kKeyByPosition, upperBound);
        ClusterPairs(s.st, ContigList{&s.contigTable[0]}, nullptr);
        // Only the sub-windows holding mate evidence fetch reads.
        EXPECT_EQ(s.fetches, 3);
        // The interval around the deletion counted the tumor and the normal pairs.
        EXPECT_EQ(s.target.countA, 3u);
        EXPECT_EQ(s.target.countB, 1u);
        // The pairs joined the deletion's two breakpoints by sequence.
        ASSERT_EQ(s.connected["chr1"].size(), 1u);
        const std::vector<BNDIndex*>& found = s.connected["chr1"].begin()->second;
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]->end1, s.list[0]);
        EXPECT_EQ(found[0]->end2, s.list[1]);
        EXPECT_EQ(found[0]->pos1, 5000u);
        EXPECT_EQ(found[0]->pos2, 8001u);
        EXPECT_EQ(found[0]->countA, 3u);
        EXPECT_EQ(found[0]->countB, 1u);
        // The insertion's two ends each gathered three tumor reads.
        ASSERT_EQ(s.insertions["chr1"].count(12000), 1u);
        const BNDIndex& ins = s.insertions["chr1"][12000][0];
        EXPECT_EQ(ins.end1, s.list[2]);
        EXPECT_EQ(ins.end2, s.list[3]);
        EXPECT_EQ(ins.matchA, 3u);
        EXPECT_EQ(ins.matchB, 3u);
        EXPECT_EQ(s.st.progressDone, 20000u);
    }
}

TEST(ReadPairStage, FlagsAndPoolAgree)
{
    // With both flags clear only the intervals are counted.
    {
        Stage s;
        s.st.breakendFlag = s.st.insertionFlag = false;
        ClusterPairs(s.st, ContigList{&s.contigTable[0]}, nullptr);
        EXPECT_EQ(s.target.countA, 3u);
        EXPECT_TRUE(s.connected.empty());
        EXPECT_TRUE(s.insertions.empty() || s.insertions["chr1"].empty());
    }
    // Small windows on the pool: the same calls as one serial pass.
    Stage serial, pooled;
    ClusterPairs(serial.st, ContigList{&serial.contigTable[0]}, nullptr);
    thread_coop coop(nullptr);
    coop.start(3);
    ClusterPairs(pooled.st, ContigList{&pooled.contigTable[0]}, &coop);
    coop.stop();
    ASSERT_EQ(pooled.connected["chr1"].size(), serial.connected["chr1"].size());
    EXPECT_EQ(pooled.target.countA, serial.target.countA);
    EXPECT_EQ(pooled.insertions["chr1"].size(), serial.insertions["chr1"].size());
}

TEST(ReadPairStage, WindowInsertionsAtAPositionAlreadyHeld)
{
    // A candidate already sits at the insertion's position (left by the
    // breakpoints, or by an earlier window).  TNsv adds the window's
    // candidate beside it; with insertionsKeepFirst the position keeps what
    // it held and the window's is dropped.
    for (const bool keepFirst : {false, true}) {
        SCOPED_TRACE(keepFirst ? "keep first" : "beside");
        Stage s;
        s.st.insertionsKeepFirst = keepFirst;
        BNDIndex before;
        before.end1 = s.list[2];
        before.end2 = s.list[2];
        before.pos1 = 12000;
        before.pos2 = 12000;
        s.insertions["chr1"][12000].push_back(before);
        ClusterPairs(s.st, ContigList{&s.contigTable[0]}, nullptr);
        const std::vector<BNDIndex>& at = s.insertions["chr1"][12000];
        ASSERT_EQ(at.size(), keepFirst ? 1u : 2u);
        EXPECT_EQ(at[0].end2, s.list[2]);
        if (keepFirst) continue;
        EXPECT_EQ(at[1].end1, s.list[2]);
        EXPECT_EQ(at[1].end2, s.list[3]);
        EXPECT_EQ(at[1].matchA, 3u);
    }
    // A position nobody held takes the window's candidates in either mode.
    Stage fresh;
    fresh.st.insertionsKeepFirst = true;
    ClusterPairs(fresh.st, ContigList{&fresh.contigTable[0]}, nullptr);
    ASSERT_EQ(fresh.insertions["chr1"][12000].size(), 1u);
    EXPECT_EQ(fresh.insertions["chr1"][12000][0].end2, fresh.list[3]);
}

TEST(ReadPairStage, PointIndexKeys)
{
    // (side, pos) in list order -> the entries of each side: key, first, count.
    struct Case {
        const char* name;
        PointKeyOffset off;
        std::vector<std::pair<char, uint32_t>> points;
        std::vector<std::tuple<int, uint32_t, uint32_t, uint32_t>> entries; // side, key, first, count
    };
    const std::vector<Case> cases = {
        {"by position",
         kKeyByPosition,
         {{'L', 100}, {'R', 100}, {'L', 200}},
         {{0, 100, 0, 1}, {0, 200, 2, 1}, {1, 100, 1, 1}}},
        {"by upper bound",
         kKeyByUpperBound,
         {{'L', 100}, {'R', 100}, {'R', 580}},
         {{0, 599, 0, 1}, {1, 119, 1, 1}, {1, 599, 2, 1}}},
        // Two 'L' at one position with an 'R' between them: one entry.
        {"run across the other side",
         kKeyByUpperBound,
         {{'L', 50}, {'R', 50}, {'L', 50}},
         {{0, 549, 0, 2}, {1, 69, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<PointMtStruct> recs;
        std::vector<PointMtStruct*> list;
        for (auto [side, pos] : c.points) {
            recs.emplace_back();
            recs.back().side = side;
            recs.back().pos = pos;
            list.push_back(&recs.back());
        }
        const PointIndex idx = buildPointIndex(list, std::vector<uint32_t>(list.size(), 0), 1, c.off);
        std::vector<std::tuple<int, uint32_t, uint32_t, uint32_t>> got;
        for (int side = 0; side < 2; ++side)
            for (const auto& [key, e] : idx[size_t(side)][0]) got.emplace_back(side, key, e.first, e.second);
        EXPECT_EQ(got, c.entries);
    }
    // Breakpoints of one side out of position order are refused.
    std::deque<PointMtStruct> recs(2);
    recs[0].pos = 300;
    recs[1].pos = 200;
    EXPECT_THROW(buildPointIndex({&recs[0], &recs[1]}, {0, 0}, 1, kKeyByUpperBound), std::logic_error);
}
