// Classifying reads against their mates' evidence records, the interval
// range operation and counting pairs into search intervals.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "algo/sv/read_pair_evidence.h"
#include "algo/sv/sv_evidence.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

// Shared setup: mate records are built through the same format-and-parse path as real evidence
// lines, and grouped holds pointers into records keyed by read name.
struct Fixture {
    ReadGroup tumorRg, normalRg;
    std::vector<MateRecord> records;
    GroupedMateEvidence grouped;
    FilteredReadMap filtered;

    Fixture()
    {
        // Tumor reads carry sample index 0 and normal ones 1; the last case relies on a normal
        // read being refused against records marked tumor.
        tumorRg.sampleIdx = 0;
        normalRg.sampleIdx = 1;
    }

    // The mate evidence line of the read `name` at (readContig, readPos),
    // filed at its mate (mateContig, matePos).
    void addRecord(const char* name, const char* mateContig, int32_t matePos, const char* readContig, uint32_t readPos,
                   uint16_t flag, int pairClass, int tumor)
    {
        ReadPairEvidence e;
        e.mateContig = mateContig;
        e.matePos = matePos;
        e.name = name;
        e.flag = flag;
        e.pairClass = pairClass;
        e.tumor = tumor;
        // 0x10 is the SAM reverse-strand bit, so a flag of 0x1|0x10|0x20 gives forward false and
        // 0x1|0x20 gives true.
        e.forward = (flag & 0x10) == 0;
        e.readContig = readContig;
        e.readPos = readPos;
        e.mapq = 60;
        // Read ends sit 100 bases past their start, as in makeRead; the mate end of 5100 checked
        // below is 5000 + 100.
        e.readEnd = int32_t(readPos + 100);
        MateRecord m;
        // Round-tripping through the text form means a record the parser rejects fails the test
        // with the offending line printed.
        std::string line = formatReadPairEvidence(e);
        EXPECT_TRUE(parseMateRecord(line, m)) << line;
        records.push_back(m);
    }
    void group()
    {
        grouped.clear();
        // Pointers into records stay valid only while the vector does not grow, so group must run
        // after the last addRecord; clearing first keeps a second call from listing each record
        // twice.
        for (const MateRecord& m : records) grouped[m.name].push_back(&m);
    }
};

Read makeRead(const char* name, int32_t pos, int32_t mpos, uint16_t flag, const ReadGroup* rg, uint8_t mapq = 60)
{
    Read r;
    r.name = name;
    r.pos = pos;
    r.end = uint32_t(pos + 100);
    r.mpos = mpos;
    r.flag = flag;
    r.mapq = mapq;
    r.readGroup = rg;
    return r;
}

} // namespace

TEST(ReadPairClassify, RefusalsAndKinds)
{
    Fixture f;
    // p1: forward read on chr1 at 1000, mate reverse on chr2 at 5000 (kind 0).
    f.addRecord("p1", "chr1", 1000, "chr2", 5000, 0x1 | 0x10 | 0x20, 0, 1);
    f.addRecord("p1", "chr2", 5000, "chr1", 1000, 0x1 | 0x20, 0, 1);
    // p2: same strand, both on chr1 at 2000 and 8000 (kind 1).
    f.addRecord("p2", "chr1", 2000, "chr1", 8000, 0x1, 1, 1);
    f.addRecord("p2", "chr1", 8000, "chr1", 2000, 0x1, 1, 1);
    // dup: two records at the read's position.
    f.addRecord("dup", "chr1", 3000, "chr1", 9000, 0x1 | 0x10, 0, 1);
    f.addRecord("dup", "chr1", 3000, "chr1", 9000, 0x1 | 0x10, 0, 1);
    // same: both reads at 4000.
    f.addRecord("same", "chr1", 4000, "chr1", 4000, 0x1 | 0x10, 0, 1);
    f.group();
    // Marks the read name "taken" as filtered, which the "filtered" case expects to be refused
    // even though its mate is unmapped.
    f.filtered["taken"] = 1;

    struct Case {
        const char* what;
        Read read;
        const char* contig;
        bool accepted;
        int kind;
    };
    // Each case names why a read is accepted or refused; only accepted ones carry an expected
    // kind, and "lone" needs no record because its mate is unmapped (0x8).
    const Case cases[] = {
        {"kind 0 from the chr1 read", makeRead("p1", 1000, 5000, 0x1 | 0x20, &f.tumorRg), "chr1", true, 0},
        {"the chr2 read of the pair", makeRead("p1", 5000, 1000, 0x1 | 0x10, &f.tumorRg), "chr2", false, 0},
        {"kind 1 from the smaller position", makeRead("p2", 2000, 8000, 0x1, &f.tumorRg), "chr1", true, 1},
        {"the larger position", makeRead("p2", 8000, 2000, 0x1, &f.tumorRg), "chr1", false, 0},
        {"duplicated mate evidence", makeRead("dup", 3000, 9000, 0x1, &f.tumorRg), "chr1", false, 0},
        {"both reads at one position", makeRead("same", 4000, 4000, 0x1, &f.tumorRg), "chr1", false, 0},
        {"mapping quality 255", makeRead("p1", 1000, 5000, 0x1 | 0x20, &f.tumorRg, 255), "chr1", false, 0},
        {"below the least mapping quality", makeRead("p1", 1000, 5000, 0x1 | 0x20, &f.tumorRg, 5), "chr1", false, 0},
        {"unpaired", makeRead("p1", 1000, 5000, 0x20, &f.tumorRg), "chr1", false, 0},
        {"supplementary", makeRead("p1", 1000, 5000, 0x1 | 0x20 | 0x800, &f.tumorRg), "chr1", false, 0},
        {"outside the window", makeRead("p1", 20000, 5000, 0x1 | 0x20, &f.tumorRg), "chr1", false, 0},
        {"filtered", makeRead("taken", 1000, 5000, 0x1 | 0x8, &f.tumorRg), "chr1", false, 0},
        {"mate unmapped, no record needed", makeRead("lone", 1500, 1500, 0x1 | 0x8, &f.tumorRg), "chr1", true, 2},
        {"normal read against tumor evidence", makeRead("p1", 1000, 5000, 0x1 | 0x20, &f.normalRg), "chr1", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadPairClass out;
        // The read at 20000 and the mapping quality of 5 are refused against the 10000 and 6
        // passed here.
        const bool ok = classifyReadPair(c.read, 0, 500, 10000, c.contig, f.filtered, f.grouped, 0, 6, out);
        ASSERT_EQ(ok, c.accepted);
        // A refused read leaves nothing in out worth checking.
        if (!ok) continue;
        EXPECT_EQ(out.kind, c.kind);
        // Every accepted read comes from tumorRg, so all share one sample class.
        EXPECT_EQ(out.sampleClass, 1);
        EXPECT_EQ(out.readPos, c.read.pos);
    }
    // The accepted chr1 read of p1 carries its mate's contig and end.
    ReadPairClass out;
    // Zero in place of 500 and 6 still accepts the mapq-60 read at 1000, whose mate fields are
    // then checked.
    ASSERT_TRUE(classifyReadPair(makeRead("p1", 1000, 5000, 0x1 | 0x20, &f.tumorRg), 0, 0, 10000, "chr1", f.filtered,
                                 f.grouped, 0, 0, out));
    EXPECT_EQ(out.mateContig, "chr2");
    EXPECT_EQ(out.matePos, 5000);
    EXPECT_EQ(out.mateEnd, 5100);
    EXPECT_EQ(out.side, 1);
}

TEST(ReadPairCount, IntervalRangeAndCounters)
{
    std::map<uint32_t, int> keys{{10, 0}, {20, 0}, {30, 0}};
    std::map<uint32_t, int>::const_iterator b, e;
    // The position argument is exclusive: a start of 9 with length 15 covers keys 10 through 24.
    ASSERT_TRUE(intervalRange(keys, e, b, 9, 0, 100, 15)); // [10, 25)
    EXPECT_EQ(b->first, 10u);
    // e is the first key past the range, so 20 falls inside and 30 does not.
    EXPECT_EQ(e->first, 30u);
    EXPECT_FALSE(intervalRange(keys, e, b, 0, 0, 100, 5)) << "[1, 6) holds no key";
    EXPECT_FALSE(intervalRange(keys, e, b, 30, 0, 100, 50)) << "[31, 81) holds no key";
    EXPECT_FALSE(intervalRange(keys, e, b, 9, 50, 40, 15)) << "from past to";

    BNDIndex pair, ins;
    pair.contig2 = 3;
    IntervalMap opposite, insL;
    // This entry, keyed 100, takes reads below 600 whose mate lies on contig 3 in 5000..5599; of
    // the calls below only the first two fall inside all three bounds.
    opposite[100].push_back(RPRangeStruct{600, 5000, 5600, &pair});
    insL[100].push_back(RPRangeStruct{600, 100, 700, &ins});
    SelectedRanges r;
    // The first index matches the list argument of countReadPair (0 here, 2 for insertions) and
    // the second the side argument; only these cells are open.
    r.open[0][1] = true;
    r.begin[0][1] = opposite.begin();
    r.end[0][1] = opposite.end();
    r.open[2][1] = true;
    r.begin[2][1] = insL.begin();
    r.end[2][1] = insL.end();
    countReadPair(r, 3, 200, 0, true, 1, 5100);  // counts: tumor pair
    countReadPair(r, 3, 200, 0, false, 1, 5100); // normal pair
    countReadPair(r, 2, 200, 0, true, 1, 5100);  // mate on another contig
    countReadPair(r, 3, 200, 0, true, 1, 5600);  // mate past the other interval
    countReadPair(r, 3, 600, 0, true, 1, 5100);  // read past the interval
    countReadPair(r, 3, 50, 0, true, 1, 5100);   // entry key above the read
    countReadPair(r, 3, 200, 0, true, 0, 5100);  // side not selected
    // The tumor pair goes to countA and the normal pair to countB; the five other calls change
    // nothing.
    EXPECT_EQ(pair.countA, 1u);
    EXPECT_EQ(pair.countB, 1u);
    countReadPair(r, 0, 200, 2, true, 1, 0);
    countReadPair(r, 0, 200, 2, false, 1, 0);
    countReadPair(r, 0, 200, 2, false, 1, 0);
    // On list 2 the tumor read raises matchA while the two normal reads raise countA.
    EXPECT_EQ(ins.matchA, 1u);
    EXPECT_EQ(ins.countA, 2u);
    EXPECT_EQ(ins.matchB + ins.countB, 0u);

    // Two windows' tasks counting into one candidate at once lose nothing.
    BNDIndex shared;
    IntervalMap sideL, sideR;
    sideL[0].push_back(RPRangeStruct{1000, 0, 0, &shared});
    sideR[0].push_back(RPRangeStruct{1000, 0, 0, &shared});
    SelectedRanges a, c;
    // Both tasks open the same cell, each over its own map whose single entry points at shared.
    a.open[2][1] = c.open[2][1] = true;
    a.begin[2][1] = sideL.begin();
    a.end[2][1] = sideL.end();
    c.begin[2][1] = sideR.begin();
    c.end[2][1] = sideR.end();
    std::thread t1([&] {
        for (int i = 0; i < 200000; ++i) countReadPair(a, 0, 5, 2, true, 1, 0);
    });
    std::thread t2([&] {
        for (int i = 0; i < 200000; ++i) countReadPair(c, 0, 5, 2, true, 1, 0);
    });
    t1.join();
    t2.join();
    // A lost increment from either thread would leave the total below 2 × 200000.
    EXPECT_EQ(shared.matchA, 400000u);
}
