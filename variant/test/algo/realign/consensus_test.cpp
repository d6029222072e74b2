// Consensus construction, indel left alignment and placement of reads on a
// consensus; the classification and merging of targets; the scoring of
// reads and the choice of the best consensus, serial and on the pool.
#include <gtest/gtest.h>

#include <random>

#include "readdata/cigar_test_util.h"
#include "algo/realign/aligned_read.h"
#include "algo/realign/consensus.h"
#include "algo/realign/consensus_search.h"
#include "algo/realign/realigner.h"
#include "base/coop.h"
#include "base/error.h"
#include "realign_reads.h"

namespace {

using namespace realigntest;

std::string randomBases(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (auto& c : s) c = "ACGT"[rng() % 4];
    return s;
}

TEST(Consensus, FromKnownIndels)
{
    const std::string T = "TTTTTACGTCCCCCGGGGG"; // L = 100
    Consensus k;
    createConsensus(T, 100, 105, 4, "A", k); // deletion of CGT after the A at 105
    EXPECT_EQ(k.bases, "TTTTTACCCCCGGGGG");
    EXPECT_EQ(cigarText(k.cigar), "6M3D10M");
    createConsensus(T, 100, 105, 1, "AGG", k);
    EXPECT_EQ(k.bases, "TTTTTAGGCGTCCCCCGGGGG");
    EXPECT_EQ(cigarText(k.cigar), "6M2I13M");
    EXPECT_THROW(createConsensus(T, 100, 105, 2, "AG", k), RuntimeError);
}

TEST(Consensus, FromReads)
{
    TestHeader h;
    const std::string T = randomBases(80, 3); // L = 1000
    auto consensusOf = [&](int pos, const char* cigar, const std::string& bases, int softStart, Consensus& k) {
        ReadSpec s;
        s.pos = pos;
        s.cigar = cigar;
        s.bases = bases;
        auto r = makeRead(h, s);
        AlignedRead a(r.get(), softStart, 0);
        a.setUnclippedCigar();
        return createConsensusFromRead(T, 1000, a, k);
    };
    Consensus k;
    // 20M2I20M at 1010 with a leading soft clip of 3.
    const std::string bases = "NNN" + T.substr(10, 20) + "GA" + T.substr(30, 20);
    ASSERT_TRUE(consensusOf(1010, "3S20M2I20M", bases, 3, k));
    EXPECT_EQ(k.start, 10);
    EXPECT_EQ(k.bases, T.substr(0, 30) + "GA" + T.substr(30));
    EXPECT_EQ(cigarText(k.cigar), "20M2I20M");
    // A deletion; mismatches in the read are not copied.
    std::string del = T.substr(5, 10) + T.substr(18, 10);
    del[2] = del[2] == 'A' ? 'C' : 'A';
    ASSERT_TRUE(consensusOf(1005, "10M3D10M", del, 0, k));
    EXPECT_EQ(k.bases, T.substr(0, 15) + T.substr(18));
    EXPECT_EQ(cigarText(k.cigar), "10M3D10M");
    // No indel, two indels, an N in the insertion, a start before the text.
    EXPECT_FALSE(consensusOf(1005, "20M", T.substr(5, 20), 0, k));
    EXPECT_FALSE(consensusOf(1005, "5M1I5M1D5M", T.substr(5, 16), 0, k));
    EXPECT_FALSE(consensusOf(1005, "10M2I10M", T.substr(5, 10) + "AN" + T.substr(15, 10), 0, k));
    EXPECT_FALSE(consensusOf(990, "10M2I10M", std::string(22, 'A'), 0, k));
}

TEST(Consensus, LeftAlignIndel)
{
    struct Case {
        const char* cigar;
        std::string ref;
        std::string read;
        int x;
        int y;
        const char* expected;
    };
    const std::string run = "GATCAAAAAAAACGT"; // 8 A's at 4..11
    const Case cases[] = {
        // Insertion of AA at the end of the run moves to its start.
        {"12M2I3M", run, run.substr(0, 12) + "AA" + run.substr(12), 0, 0, "4M2I11M"},
        // Deletion of AA at the end of the run moves to its start.
        {"10M2D3M", run, run.substr(0, 10) + run.substr(12), 0, 0, "4M2D9M"},
        // Homopolymer from the first base: the indel becomes the first operation.
        {"6M2D2M", "AAAAAAAATT", "AAAAAATT", 0, 0, "2D8M"},
        // Offsets into the text and the bases.
        {"8M2I3M", "CC" + run, run.substr(0, 8) + "AA" + run.substr(8, 3), 2, 0, "4M2I7M"},
        {"10M2I3M", "CC" + run, "GG" + run.substr(2, 10) + "AA" + run.substr(12), 4, 2, "2M2I11M"},
        // Left as they are: a leading clip, two indels, two blocks, an = block.
        {"2S10M2I3M", run, "TT" + run.substr(2, 10) + "AA" + run.substr(12), 2, 0, "2S10M2I3M"},
        {"5M1I5M1D3M", run, run, 0, 0, "5M1I5M1D3M"},
        {"4=6X2D3M", run, run, 0, 0, "4=6X2D3M"},
        // An insertion whose bases differ from the reference does not move.
        {"12M2I3M", run, run.substr(0, 12) + "CC" + run.substr(12), 0, 0, "12M2I3M"},
        // An = block before the indel shifts like M.
        {"10=2D3M", run, run.substr(0, 10) + run.substr(12), 0, 0, "4M2D9M"},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> out;
        leftAlignIndel(parseCigar(c.cigar), c.ref.data(), int(c.ref.size()), c.read.data(), int(c.read.size()), c.x,
                       c.y, out);
        EXPECT_EQ(cigarText(out), c.expected) << c.cigar;
    }
    // In place.
    std::vector<uint32_t> w = parseCigar("10M2D3M");
    const std::string r2 = run.substr(0, 10) + run.substr(12);
    leftAlignIndel(w, run.data(), int(run.size()), r2.data(), int(r2.size()), 0, 0, w);
    EXPECT_EQ(cigarText(w), "4M2D9M");
}

TEST(Consensus, ReadPlacementOnAConsensus)
{
    TestHeader h;
    // Consensus: 20 reference bases, insertion of 4, 30 more (start 0, L 500).
    Consensus ins;
    ins.cigar = parseCigar("20M4I30M");
    ins.bases = std::string(54, 'A');
    Consensus del;
    del.cigar = parseCigar("20M3D30M");
    del.bases = std::string(50, 'A');
    struct Case {
        const Consensus* k;
        int len;
        int o;
        bool ok;
        int newStart;
        const char* cigar;
    };
    const Case cases[] = {
        {&ins, 10, 2, true, 502, "10M"},                                   // wholly before the indel
        {&ins, 10, 15, true, 515, "5M4I1M"},                               // across the insertion
        {&ins, 6, 18, true, 518, "2M4I"},                                  // ends inside: complete
        {&ins, 3, 20, true, -1, "3I"},                                     // wholly inside the insertion
        {&ins, 10, 22, true, 520, "2I8M"},                                 // starts inside the insertion
        {&ins, 10, 30, true, -1, ""},                                      // behind it: no change
        {&del, 10, 15, true, 515, "5M3D5M"}, {&del, 10, 25, true, -1, ""}, // behind the deletion: no change
    };
    for (const Case& c : cases) {
        ReadSpec s;
        s.pos = 480;
        const std::string own = std::to_string(c.len) + "M";
        s.cigar = own.c_str();
        s.bases = std::string(size_t(c.len), 'A');
        auto r = makeRead(h, s);
        AlignedRead a(r.get(), 0, 0);
        EXPECT_EQ(updateReadFromConsensus(*c.k, 500, a, c.o), c.ok);
        EXPECT_EQ(a.newStart, c.newStart) << c.o;
        EXPECT_EQ(cigarText(a.newCigar), c.cigar) << c.o;
    }
    // A consensus beginning with a deletion cannot place any read.
    Consensus lead;
    lead.cigar = parseCigar("3D30M");
    ReadSpec s;
    s.pos = 500;
    s.cigar = "10M";
    s.bases = std::string(10, 'A');
    auto r = makeRead(h, s);
    AlignedRead a(r.get(), 0, 0);
    EXPECT_FALSE(updateReadFromConsensus(lead, 500, a, 0));
}

TEST(RealignTargets, KnownEventKinds)
{
    EXPECT_EQ(classifyAllele(1, "G"), kKnownSNP);
    EXPECT_EQ(classifyAllele(2, "GT"), kKnownMNP);
    EXPECT_EQ(classifyAllele(1, "GT"), kKnownIndel);
    EXPECT_EQ(classifyAllele(3, "G"), kKnownIndel);
    for (const char* sym : {"<DEL>", ".", "A.", ".A", "G]chr1:5]", std::string(1, '\x03').c_str()})
        EXPECT_EQ(classifyAllele(1, sym), kKnownSymbolic) << sym;
    EXPECT_EQ(classifyKnownEvent(1, {}), kKnownNone);
    EXPECT_EQ(classifyKnownEvent(1, {"AC", "ACC"}), kKnownIndel);
    EXPECT_EQ(classifyKnownEvent(1, {"AC", "G"}), kKnownMixed);
    EXPECT_EQ(classifyKnownEvent(1, {"G", "<DEL>"}), kKnownMixed);
}

TEST(RealignTargets, MergingIndelsAndPoints)
{
    RealignTarget l;
    l.start = 100;
    l.type = 2;
    l.eventStart = 100;
    l.eventStop = 100;
    l.farestPos = 250;
    RealignTarget n;
    n.start = 120;
    n.type = 2;
    n.eventStart = 120;
    n.eventStop = 121;
    n.farestPos = 270;
    mergeTarget(l, n);
    EXPECT_EQ(l.eventStart, 100);
    EXPECT_EQ(l.eventStop, 121);
    EXPECT_EQ(l.farestPos, 270);
    EXPECT_EQ(l.start, 100u);

    // Points 9 apart open an event between them, 10 apart do not.
    for (auto [second, start, stop] : {std::tuple{109, 100, 109}, {110, -1, -1}}) {
        RealignTarget p;
        p.start = 100;
        p.type = 1;
        p.points = {100};
        p.farestPos = 200;
        RealignTarget q;
        q.start = uint32_t(second);
        q.type = 1;
        q.points = {second};
        q.farestPos = 210;
        mergeTarget(p, q);
        EXPECT_EQ(p.eventStart, start) << second;
        EXPECT_EQ(p.eventStop, stop) << second;
        EXPECT_EQ(p.points.size(), 2u);
    }
}

TEST(ConsensusSearch, MismatchSums)
{
    TestHeader h;
    const std::string T = randomBases(60, 9); // L = 200
    ReadSpec s;
    s.pos = 210;
    s.cigar = "2S20M";
    s.bases = "GG" + T.substr(10, 20);
    s.bases[5] = s.bases[5] == 'A' ? 'C' : 'A';
    s.bases[7] = 'N'; // not counted
    s.quals.assign(22, 20);
    auto r = makeRead(h, s);
    EXPECT_EQ(mismatchQualSum(*r, T, 200, 2, 0, 0, 1 << 30), 20);
    EXPECT_EQ(alignedMismatchQualSum(*r, T, 200), 40); // any byte difference counts, N too
    // Placed so that 5 bases run past the text: 99 each.
    const int past = mismatchQualSum(*r, T, 200, 2, 0, 35, 1 << 30);
    EXPECT_GE(past, 5 * 99);
    // With a cap the sum may stop early, but above the cap.
    EXPECT_GT(mismatchQualSum(*r, T, 200, 2, 0, 35, 10), 10);
}

TEST(ConsensusSearch, SerialAndParallelChooseTheSameConsensus)
{
    TestHeader h;
    const int L = 1000;
    const std::string T = randomBases(400, 21);
    std::mt19937 rng(5);
    // A true deletion of 4 bases at index 200 of the text; reads across it
    // aligned without the deletion (mismatches after it).
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<std::unique_ptr<AlignedRead>> aligned;
    std::vector<AlignedRead*> alt;
    const std::string sample = T.substr(0, 200) + T.substr(204);
    for (int i = 0; i < 40; ++i) {
        const int at = 120 + int(rng() % 70);
        ReadSpec s;
        s.pos = L + at;
        s.cigar = "100M";
        s.bases = sample.substr(size_t(at), 100);
        reads.push_back(makeRead(h, s));
        auto a = std::make_unique<AlignedRead>(reads.back().get(), 0, 0);
        a->mismatchScore = mismatchQualSum(*reads.back(), T, L, 0, 0, 0, 1 << 30);
        a->alignedScore = alignedMismatchQualSum(*reads.back(), T, L);
        alt.push_back(a.get());
        aligned.push_back(std::move(a));
    }
    std::vector<Consensus> ks(6);
    for (int i = 0; i < 6; ++i)
        createConsensus(T, L, L + 196 + i, 5, std::string(1, T[size_t(196 + i)]), ks[size_t(i)]);
    // Two equal consensuses: the first one wins.
    ks.push_back(ks[3]);
    std::vector<int> idxA, offA, idxB, offB;
    std::vector<Consensus> serial = ks, parallel = ks;
    const int a = findBestConsensus(T, L, alt, serial, idxA, offA);
    thread_coop pool(nullptr);
    pool.start(3);
    const int b = findBestConsensusCoop(T, L, alt, parallel, idxB, offB, &pool, 50);
    pool.stop();
    ASSERT_GE(a, 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(idxA, idxB);
    EXPECT_EQ(offA, offB);
    EXPECT_EQ(serial[size_t(a)].mismatchSum, parallel[size_t(b)].mismatchSum);
    // The deletion at text index 200 (REF T[199..203]) explains every read.
    EXPECT_EQ(serial[size_t(a)].bases, sample);
    EXPECT_EQ(serial[size_t(a)].mismatchSum, 0);
    EXPECT_FALSE(idxA.empty());
}

} // namespace
