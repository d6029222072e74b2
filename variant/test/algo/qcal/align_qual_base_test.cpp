// The recalibration model: dimensions, read groups and platforms, cycle and
// context keys, the empirical quality, event weighting and the counting of
// hand-made reads.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "readdata/cigar_test_util.h"
#include "algo/qcal/align_qual_base.h"
#include "algo/qcal/qcal_test_util.h"
#include "base/error.h"

using namespace qcaltest;

namespace {

constexpr uint64_t kOne = 16777216; // one error in fixed point

// A model with read group rg1 (ILLUMINA) and a reference of random bases.
struct Counter {
    explicit Counter(size_t refLength = 1000, unsigned seed = 1) : h(uint32_t(refLength))
    {
        model.getRGId("rg1", nullptr, "ILLUMINA");
        ref = randomBases(refLength, seed);
    }
    void count(const std::vector<Read*>& reads, const std::vector<std::pair<int32_t, int32_t>>& known = {})
    {
        model.countReads(0, 0, ref.data(), int64_t(ref.size()), known, reads.cbegin(), reads.cend(),
                         int64_t(ref.size()), rgMap);
    }
    void count(Read* r, const std::vector<std::pair<int32_t, int32_t>>& known = {})
    {
        count(std::vector<Read*>{r}, known);
    }
    bool counted() const { return bool(model.readGroupTables[0]); }
    const QCalDataUnit& rgCell(int e) const { return model.readGroupTables[0][model.sectionOffset(e)]; }
    const QCalDataUnit& qualCell(int e, int q) const
    {
        return model.readGroupTables[0][model.sectionOffset(e) + 1 + q];
    }
    TestHeader h;
    AlignQualBase model;
    std::string ref;
    std::vector<int32_t> rgMap{0};
};

} // namespace

TEST(AlignQualBase, DefaultDimensions)
{
    AlignQualBase m;
    EXPECT_EQ(m.mismatchContextCells, 1598);
    EXPECT_EQ(m.indelContextCells, 6110);
    EXPECT_EQ(m.cycleCells, 94188);
    EXPECT_EQ(m.eventCells[0], 95881);
    EXPECT_EQ(m.eventCells[1], 100393);
    EXPECT_EQ(m.eventCells[2], 100393);
    EXPECT_EQ(m.readGroupCells, 296667);
    EXPECT_EQ(m.minCycle, -500);
    EXPECT_EQ(m.maxCycle, 500);
    // A maximum cycle below 1 would leave meaningless dimensions.
    EXPECT_THROW(m.setMaximumCycle(0), InvalidArgument);
    EXPECT_THROW(m.setMaximumCycle(-3), InvalidArgument);
    m.setMaximumCycle(10);
    EXPECT_EQ(m.cycleCells, 94 * 22);
}

TEST(AlignQualBase, PlatformsAndReadGroupKeys)
{
    const std::pair<const char*, int> cases[] = {
        {"ILLUMINA", 0}, {"illumina_hiseq", 0}, {"ls454", 5},  {"IONTORRENT", 6}, {"PacBio", 2},
        {"SOLiD", 1},    {"XYZ", -1},           {"DNBSEQ", 3}, {"CAPILLARY", 8},
    };
    for (const auto& c : cases) EXPECT_EQ(platformIndexOf(c.first), c.second) << c.first;

    AlignQualBase m;
    m.getRGId("a", "u1", "ILLUMINA");
    m.getRGId("b", "u1", "ILLUMINA");
    m.getRGId("c", nullptr, "LS454");
    m.getRGId("p", "u9", "PacBio");
    testing::internal::CaptureStderr();
    m.getRGId("s", nullptr, "SOLiD");
    m.getRGId("x", nullptr, "XYZ");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: Unsupported platform: SOLiD, no recalibration will be performed."), std::string::npos);
    EXPECT_NE(err.find("Unsupported platform: XYZ"), std::string::npos);
    auto lookup = [&](const char* id, const char* pu, const char* pl) { return std::as_const(m).getRGId(id, pu, pl); };
    // a and b share their PU: one key, one index, two names.
    EXPECT_EQ(lookup("a", "u1", "ILLUMINA"), 0);
    EXPECT_EQ(lookup("b", "u1", "ILLUMINA"), 0);
    EXPECT_EQ(m.readGroupNames["PUu1"], (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(lookup("c", nullptr, "LS454"), 1);
    EXPECT_EQ(m.readGroups[1].key, "RGc");
    EXPECT_EQ(m.readGroups[1].platform, 5);
    // PacBio read groups are keyed by their plain ID.
    EXPECT_EQ(lookup("p", "u9", "PacBio"), 2);
    EXPECT_EQ(m.readGroups[2].key, "p");
    EXPECT_EQ(m.readGroupNames.count("p"), 0u);
    // Unsupported platforms are registered with platform -1.
    EXPECT_EQ(m.readGroups[size_t(lookup("s", nullptr, "SOLiD"))].platform, -1);
    EXPECT_EQ(lookup("zz", nullptr, "ILLUMINA"), -1);
    // The platform of the first registration stays.
    m.getRGId("c", nullptr, "ILLUMINA");
    EXPECT_EQ(m.readGroups[1].platform, 5);
}

TEST(AlignQualBase, DiscreteCycleKeys)
{
    AlignQualBase m;
    std::string bases(100, 'A');
    std::vector<int32_t> indel(100);
    const int32_t* mism = nullptr;
    m.computeCycleKeys(bases.data(), 100, 0, false, false, indel.data(), &mism);
    EXPECT_EQ(mism[0], 501);
    EXPECT_EQ(mism[99], 600);
    for (int i : {0, 3, 96, 99}) EXPECT_EQ(indel[size_t(i)], 1001) << i;
    EXPECT_EQ(indel[4], 505);
    EXPECT_EQ(indel[95], 596);
    // Reverse strand, second of pair: cycles -100 .. -1.
    m.computeCycleKeys(bases.data(), 100, 0, true, true, indel.data(), &mism);
    EXPECT_EQ(mism[0], 400);
    EXPECT_EQ(mism[99], 499);
    // Short reads have no insertion or deletion cycles.
    m.computeCycleKeys(bases.data(), 8, 3, false, false, indel.data(), &mism);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(indel[size_t(i)], 1001);

    std::string longRead(501, 'C');
    std::vector<int32_t> keys(501);
    try {
        m.computeCycleKeys(longRead.data(), 501, 0, false, false, keys.data(), &mism);
        FAIL() << "no error for a read longer than the maximum cycle";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("cycle 501 exceeding the maximum allowed: 500"), std::string::npos);
    }
    EXPECT_THROW(m.computeCycleKeys(bases.data(), 10, 4, false, false, indel.data(), &mism), InvalidArgument);
    EXPECT_THROW(m.computeCycleKeys(bases.data(), 10, 10, false, false, indel.data(), &mism), InvalidArgument);
}

TEST(AlignQualBase, FlowCycleKeys)
{
    AlignQualBase m;
    std::vector<int32_t> keys(8);
    const int32_t* mism = nullptr;
    auto cycles = [&](const char* bases, int platform, bool second, bool reverse) {
        const int L = int(std::strlen(bases));
        m.computeCycleKeys(bases, L, platform, second, reverse, keys.data(), &mism);
        EXPECT_EQ(mism, keys.data());
        std::vector<int> out;
        for (int i = 0; i < L; ++i) out.push_back(keys[size_t(i)] + m.minCycle);
        return out;
    };
    EXPECT_EQ(cycles("TTACGGA", 5, false, false), (std::vector<int>{1, 1, 1, 1, 1, 1, 2}));
    EXPECT_EQ(cycles("TTACGGA", 6, true, false), (std::vector<int>{-1, -1, -1, -1, -1, -1, -2}));
    EXPECT_EQ(cycles("TNA", 9, false, false), (std::vector<int>{1, 2, 2}));
    // Reverse strand: the flow order runs from the last base.
    EXPECT_EQ(cycles("AGGCATT", 5, false, true), (std::vector<int>{2, 1, 1, 1, 1, 1, 1}));
}

TEST(AlignQualBase, ContextKeys)
{
    std::vector<int32_t> k(6);
    AlignQualBase::computeContextKeys(4, 2, k.data(), 16, "ACGT", 0, 4, false);
    EXPECT_EQ(std::vector<int32_t>(k.begin(), k.begin() + 4), (std::vector<int32_t>{16, 4, 9, 14}));
    AlignQualBase::computeContextKeys(4, 2, k.data(), 16, "ACGT", 0, 4, true);
    EXPECT_EQ(std::vector<int32_t>(k.begin(), k.begin() + 4), (std::vector<int32_t>{14, 9, 4, 16}));
    // Only [2, 4] is in the range.
    AlignQualBase::computeContextKeys(6, 2, k.data(), 16, "ACGTAC", 2, 3, false);
    EXPECT_EQ(k, (std::vector<int32_t>{16, 16, 16, 2 + 3 * 4, 3 + 0 * 4, 16}));
    // An N nulls every window holding it.
    AlignQualBase::computeContextKeys(6, 2, k.data(), 16, "ACNTAC", 0, 6, false);
    EXPECT_EQ(k, (std::vector<int32_t>{16, 4, 16, 16, 3, 4}));
    // Fewer range bases than the context size: all null.
    AlignQualBase::computeContextKeys(6, 3, k.data(), 64, "ACGTAC", 1, 2, false);
    for (int32_t v : k) EXPECT_EQ(v, 64);
}

TEST(AlignQualBase, EmpiricalQuality)
{
    EXPECT_EQ(AlignQualBase::estimateEmpiricalQuality(1000000, 93, 30, 1000), 30);
    EXPECT_EQ(AlignQualBase::estimateEmpiricalQuality(1000000, 93, 30, 10000), 20);
    EXPECT_EQ(AlignQualBase::estimateEmpiricalQuality(1000000000, 40, 60, 0), 40);
    // Beyond 2^31 observations the counts are scaled, the rate is kept.
    EXPECT_EQ(AlignQualBase::estimateEmpiricalQuality(4000000000ull, 93, 35, 400000), 40);
    // An empty cell is one error in two observations under the prior.
    // An empty cell (one error in two observations) keeps its prior.
    EXPECT_EQ(AlignQualBase::estimateEmpiricalQuality(0, 93, 20, 0), 20);
    QCalDataUnit c;
    c.observations = 10000;
    c.errors = 10 * kOne;
    EXPECT_EQ(c.updateEmpiricalQuality(93, 30), 30);
    EXPECT_EQ(c.empiricalQuality, 30);
}

TEST(AlignQualBase, WeighEvents)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> drop;
        std::vector<int32_t> mismatch;
        std::vector<double> want;
    };
    const Case cases[] = {
        {"no block keeps the flags", {0, 0, 0, 0}, {0, 1, 0, 0}, {0, 1, 0, 0}},
        {"block of 3 spreads over 5", {0, 0, 5, 5, 5, 0, 0}, {0, 0, 0, 1, 0, 0, 0}, {0, 0.2, 0.2, 0.2, 0.2, 0.2, 0}},
        {"block at base 0", {3, 3, 0, 0}, {1, 0, 0, 0}, {1 / 3.0, 1 / 3.0, 1 / 3.0, 0}},
        {"block to the last base", {0, 0, 2, 2}, {0, 0, 0, 1}, {0, 1 / 3.0, 1 / 3.0, 1 / 3.0}},
        // The closing base of one block is the base before the next: one span.
        {"blocks sharing a base", {3, 3, 0, 3, 0, 0}, {0, 0, 1, 0, 0, 0}, {0.2, 0.2, 0.2, 0.2, 0.2, 0}},
        {"shared base before a final block", {0, 2, 0, 2}, {0, 1, 0, 0}, {0.25, 0.25, 0.25, 0.25}},
    };
    for (const Case& c : cases) {
        const int L = int(c.drop.size());
        std::vector<int32_t> flags(size_t(3) * L, 0);
        for (int i = 0; i < L; ++i) flags[size_t(i)] = c.mismatch[size_t(i)];
        flags[size_t(L) + 1] = 1; // an insertion flag, spread alike
        std::vector<double> w(size_t(3) * L, -1);
        AlignQualBase::weighEvents(L, c.drop.data(), flags.data(), w.data());
        double sumM = 0, sumI = 0;
        for (int i = 0; i < L; ++i) {
            EXPECT_NEAR(w[size_t(i)], c.want[size_t(i)], 1e-12) << c.name << " base " << i;
            sumM += w[size_t(i)];
            sumI += w[size_t(L) + i];
            EXPECT_EQ(w[size_t(2) * L + i], 0.0) << c.name;
        }
        double flagsM = 0;
        for (int32_t f : c.mismatch) flagsM += f;
        EXPECT_NEAR(sumM, flagsM, 1e-12) << c.name;
        EXPECT_NEAR(sumI, 1.0, 1e-12) << c.name;
    }
}

TEST(AlignQualBase, BaseAlignmentConfirmsAnUnambiguousRead)
{
    AlignQualBase m;
    const std::string ref = randomBases(56, 5);
    std::string query = ref.substr(3, 50);
    std::vector<uint8_t> q(50, 30);
    std::vector<int32_t> state(50);
    std::vector<uint8_t> baq(50);
    m.baqGlocal(ref.data(), 56, query.data(), 50, q.data(), state.data(), baq.data());
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(state[size_t(i)], (i + 3) * 4) << i; // match state at window index i + 3
        EXPECT_GE(baq[size_t(i)], 4);
        EXPECT_LE(baq[size_t(i)], 99);
    }
    EXPECT_GE(baq[25], 30); // the middle is certain
    // Qualities above 93 are capped for the emission table.
    std::vector<uint8_t> high(50, 200);
    m.baqGlocal(ref.data(), 56, query.data(), 50, high.data(), state.data(), baq.data());
    EXPECT_EQ(state[25], 28 * 4);
}

TEST(AlignQualBase, PerfectReadCountsWithoutErrors)
{
    Counter c(200);
    // The read ends 1 base before the contig end: its window passes it.
    auto r = makeRead(c.h, 149, "50M", c.ref.substr(149, 50));
    c.count(r.get());
    ASSERT_TRUE(c.counted());
    EXPECT_EQ(c.rgCell(0).observations, 50u);
    EXPECT_EQ(c.rgCell(0).errors, 0u);
    EXPECT_EQ(c.qualCell(0, 30).observations, 50u);
    // Insertion and deletion cells use the 'N' index without BI/BD.
    EXPECT_EQ(c.qualCell(1, 78).observations, 50u);
    EXPECT_EQ(c.qualCell(2, 78).observations, 50u);
}

TEST(AlignQualBase, MismatchCountsOneErrorAndNeedsItsWindow)
{
    Counter c(200);
    std::string bases = c.ref.substr(50, 60);
    bases[30] = bases[30] == 'A' ? 'C' : 'A';
    auto r = makeRead(c.h, 50, "60M", bases);
    c.count(r.get());
    ASSERT_TRUE(c.counted());
    EXPECT_EQ(c.rgCell(0).observations, 60u);
    EXPECT_EQ(c.rgCell(0).errors, kOne);
    EXPECT_EQ(c.qualCell(0, 30).errors, kOne);
    EXPECT_EQ(c.rgCell(1).errors, 0u);

    // The same read with its window past the contig end is not counted.
    Counter d(200);
    std::string late = d.ref.substr(150, 49);
    late[20] = late[20] == 'A' ? 'C' : 'A';
    auto x = makeRead(d.h, 150, "49M", late);
    d.count(x.get());
    EXPECT_FALSE(d.counted());
}

TEST(AlignQualBase, SkippedBasesAddNothing)
{
    Counter c(300);
    std::string bases = c.ref.substr(100, 40);
    std::vector<uint8_t> q(40, 30);
    q[0] = 5;       // below the counted minimum
    bases[1] = 'N'; // not A, C, G, T
    q[2] = 94;      // above the table: read-group cell only
    // A known site at 120..124 covers bases 20 to 24, one of them a mismatch,
    // which must not leak onto the counted bases around it either.
    bases[22] = bases[22] == 'G' ? 'T' : 'G';
    auto r = makeRead(c.h, 100, "40M", bases, q);
    c.count(r.get(), {{120, 125}});
    ASSERT_TRUE(c.counted());
    EXPECT_EQ(c.rgCell(0).observations, 40u - 2 - 5);
    uint64_t quality = 0;
    for (int qi = 0; qi <= 93; ++qi) quality += c.qualCell(0, qi).observations;
    EXPECT_EQ(quality, 40u - 2 - 5 - 1);
    // Their events are not spread onto the counted bases around them either.
    EXPECT_EQ(c.rgCell(0).errors, 0u);
}

// A read whose only event is at a skipped base still needs the base
// alignment: with its window past the contig end it is not counted at all.
TEST(AlignQualBase, EventsAtSkippedBasesStillNeedTheBaseAlignment)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int32_t, int32_t>> known;
        int quality; // of the mismatching base
    };
    const Case cases[] = {
        {"at a known site", {{170, 171}}, 30},
        {"of low quality", {}, 3},
    };
    for (const Case& k : cases) {
        Counter c(200);
        std::string late = c.ref.substr(150, 49);
        late[20] = late[20] == 'A' ? 'C' : 'A';
        std::vector<uint8_t> q(49, 30);
        q[20] = uint8_t(k.quality);
        auto x = makeRead(c.h, 150, "49M", late, q);
        c.count(x.get(), k.known);
        EXPECT_FALSE(c.counted()) << k.name;
    }
}

TEST(AlignQualBase, InsertionAndDeletionEvents)
{
    struct Case {
        const char* cigar;
        uint16_t flag;
        uint64_t insErrors, delErrors;
    };
    const Case cases[] = {
        {"20M2I28M", 0, kOne, 0}, {"20M2I28M", 0x10, kOne, 0},
        {"2I48M", 0, 0, 0}, // an insertion before the first base marks nothing
        {"25M3D25M", 0, 0, kOne}, {"25M3D25M", 0x10, 0, kOne},
    };
    for (const Case& k : cases) {
        Counter c(400, 9);
        std::string bases;
        const int pos = 100;
        // Build the read bases from the reference along the cigar.
        int rp = pos;
        for (uint32_t w : parseCigar(k.cigar)) {
            const int n = int(w >> 4), op = int(w & 0xf);
            if (op == BAM_CMATCH) {
                bases += c.ref.substr(size_t(rp), size_t(n));
                rp += n;
            } else if (op == BAM_CINS) {
                bases += std::string(size_t(n), 'T');
            } else if (op == BAM_CDEL) {
                rp += n;
            }
        }
        auto r = makeRead(c.h, pos, k.cigar, bases, {}, k.flag);
        c.count(r.get());
        ASSERT_TRUE(c.counted()) << k.cigar;
        EXPECT_EQ(c.rgCell(1).errors, k.insErrors) << k.cigar << " flag " << k.flag;
        EXPECT_EQ(c.rgCell(2).errors, k.delErrors) << k.cigar << " flag " << k.flag;
        EXPECT_EQ(c.rgCell(1).observations, 50u) << k.cigar;
    }
}

TEST(AlignQualBase, IndelQualitiesFromTags)
{
    Counter c(300);
    const std::string bases = c.ref.substr(10, 30);
    auto r = makeRead(c.h, 10, "30M", bases, {}, 0, -1, 0,
                      zTag("BI", std::string(30, char(31 + 33))) + zTag("BD", std::string(30, char(40 + 33))));
    c.count(r.get());
    ASSERT_TRUE(c.counted());
    EXPECT_EQ(c.qualCell(1, 64).observations, 30u);
    EXPECT_EQ(c.qualCell(2, 73).observations, 30u);
}

TEST(AlignQualBase, AdapterAndClipsAreNotCounted)
{
    Counter c(1000);
    // A forward pair member of 200 bases with insert size 150: only its first
    // 150 bases are used.
    auto r = makeRead(c.h, 100, "200M", c.ref.substr(100, 200), {}, 0x1 | 0x20 | 0x40, 150, 150);
    c.count(r.get());
    ASSERT_TRUE(c.counted());
    EXPECT_EQ(c.rgCell(0).observations, 150u);

    Counter d(1000);
    std::string bases = std::string(10, 'G') + d.ref.substr(200, 90);
    auto s = makeRead(d.h, 200, "10S90M", bases);
    AlignQualBase::Segments seg;
    std::vector<int32_t> codes, lengths;
    d.model.prepareSegments(*s, 1000, seg, &codes, &lengths);
    EXPECT_TRUE(seg.leadingClip);
    EXPECT_EQ(codes, (std::vector<int32_t>{AlignQualBase::SEG_CLIP, AlignQualBase::SEG_MATCH}));
    EXPECT_EQ(seg.windowStart, 197);
    d.count(s.get());
    EXPECT_EQ(d.rgCell(0).observations, 90u);
    EXPECT_EQ(d.rgCell(0).errors, 0u);

    // A leading insertion widens the window; a reference skip is flagged.
    auto i = makeRead(d.h, 300, "5I95M", std::string(100, 'A'));
    d.model.prepareSegments(*i, 1000, seg, &codes, &lengths);
    EXPECT_EQ(seg.windowStart, 300 - 3 - 5);
    auto n = makeRead(d.h, 300, "50M100N50M", std::string(100, 'A'));
    d.model.prepareSegments(*n, 1000, seg, nullptr, nullptr);
    EXPECT_TRUE(seg.refSkip);
}

TEST(AlignQualBase, KnownSiteMask)
{
    // 10M 2D 10M: reference offsets 0-9 match, 10-11 deleted, 12-21 match.
    const int32_t codes[] = {AlignQualBase::SEG_MATCH, AlignQualBase::SEG_DEL, AlignQualBase::SEG_MATCH};
    const int32_t lengths[] = {10, 2, 10};
    std::vector<uint8_t> mask;
    auto marked = [&](int32_t s, int32_t e) {
        AlignQualBase::markKnownSites(codes, lengths, 3, {{s, e}}, 20, 100, 22, 100, 22, mask);
        std::vector<int> on;
        for (size_t i = 0; i < mask.size(); ++i)
            if (mask[i]) on.push_back(int(i));
        return on;
    };
    EXPECT_EQ(marked(95, 103), (std::vector<int>{0, 1, 2}));         // begins before the read
    EXPECT_EQ(marked(110, 112), (std::vector<int>{9}));              // the deletion: base before it
    EXPECT_EQ(marked(118, 140), (std::vector<int>{16, 17, 18, 19})); // to the end of the read
    EXPECT_EQ(marked(130, 140), (std::vector<int>{}));               // after the read
    EXPECT_EQ(marked(104, 105), (std::vector<int>{4}));
}

TEST(AlignQualBase, WorkerCopiesMergeExactly)
{
    Counter c(500);
    auto a = makeRead(c.h, 10, "50M", c.ref.substr(10, 50));
    std::string mm = c.ref.substr(200, 50);
    mm[10] = mm[10] == 'A' ? 'G' : 'A';
    auto b = makeRead(c.h, 200, "50M", mm);

    auto w1 = c.model.copyForWorker();
    auto w2 = c.model.copyForWorker();
    std::vector<Read*> ra{a.get()}, rb{b.get()};
    w1->countReads(0, 0, c.ref.data(), 500, {}, ra.cbegin(), ra.cend(), 500, c.rgMap);
    w2->countReads(0, 0, c.ref.data(), 500, {}, rb.cbegin(), rb.cend(), 500, c.rgMap);
    const QCalDataUnit* moved = w1->readGroupTables[0].get();
    c.model.mergeWorker(*w1);
    EXPECT_EQ(c.model.readGroupTables[0].get(), moved); // taken over, not copied
    EXPECT_FALSE(w1->readGroupTables[0]);
    c.model.mergeWorker(*w2);
    EXPECT_FALSE(w2->readGroupTables[0]);
    EXPECT_EQ(c.rgCell(0).observations, 100u);
    EXPECT_EQ(c.rgCell(0).errors, kOne);
}
