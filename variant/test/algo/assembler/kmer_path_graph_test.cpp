#include "algo/assembler/kmer_path_graph.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using GRAPH::KmerPathGraph;

// n fresh nodes.
void addNodes(KmerPathGraph& g, int n)
{
    for (int i = 0; i < n; ++i) g.addKmer();
}

void path(KmerPathGraph& g, int from, int to, const std::string& seq, bool isRef = false)
{
    std::string s = seq;
    g.addPath(from, to, s, isRef);
}

std::string bases(size_t n, char c = 'A') { return std::string(n, c); }

std::string printed(const KmerPathGraph& g)
{
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    g.print(f);
    std::fclose(f);
    std::string text(buf, size);
    std::free(buf);
    return text;
}

TEST(KmerPathGraph, AddPathListsIdsAndTakesTheText)
{
    KmerPathGraph g;
    g.reset(3);
    addNodes(g, 6);
    path(g, 0, 2, "ACGT");
    std::string seq = "GGTTA";
    g.addPath(2, 5, seq, true);
    EXPECT_TRUE(seq.empty());
    EXPECT_EQ(g.kmers[2].outPaths, std::vector<int>{1});
    EXPECT_EQ(g.kmers[2].inPaths, std::vector<int>{0});
    EXPECT_EQ(g.kmers[5].inPaths, std::vector<int>{1});
    EXPECT_EQ(g.paths[1].seq, "GGTTA");
    EXPECT_TRUE(g.paths[1].isRef);
    // Too short for k, or a node that does not exist.
    std::string shortSeq = "ACG", ok = "ACGT";
    EXPECT_THROW(g.addPath(0, 1, shortSeq, false), std::exception);
    EXPECT_THROW(g.addPath(0, 6, ok, false), std::exception);
}

TEST(KmerPathGraph, LoopsAreFoundAndMarked)
{
    KmerPathGraph g;
    g.reset(3);
    addNodes(g, 3);
    path(g, 0, 1, "ACGTA", true);
    path(g, 1, 2, "GTACC", true);
    EXPECT_FALSE(g.hasLoop());
    path(g, 1, 0, "GTAAC"); // back to the source
    EXPECT_TRUE(g.hasLoop());
    EXPECT_FALSE(g.paths[0].inLoop);
    EXPECT_FALSE(g.paths[1].inLoop);
    EXPECT_TRUE(g.paths[2].inLoop);
    EXPECT_NE(printed(g).find("P2[1(-1) GTAAC 0(-1)] L\n"), std::string::npos) << printed(g);
}

TEST(KmerPathGraph, LongIndelsAgainstReferencePositions)
{
    struct Case {
        int sourcePos, targetPos, extra, maxDiff;
        bool longIndel;
    };
    // A non-reference path advancing `extra` bases between reference nodes
    // `targetPos - sourcePos` apart.
    const Case cases[] = {
        {100, 150, 60, 5, true},
        {100, 150, 60, 10, false},
        {100, 150, 40, 9, true},
        // Positions across 32768 keep their distance.
        {32740, 32790, 50, 5, false},
        {70000, 70050, 50, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sourcePos) + "+" + std::to_string(c.extra));
        KmerPathGraph g;
        g.reset(25);
        addNodes(g, 3);
        g.ref_source = 0;
        g.ref_sink = 2;
        g.kmers[0].isRef = g.kmers[1].isRef = g.kmers[2].isRef = 1;
        g.kmers[0].pos = c.sourcePos;
        g.kmers[1].pos = c.targetPos;
        g.kmers[2].pos = c.targetPos + 10;
        path(g, 0, 1, bases(size_t(25 + c.targetPos - c.sourcePos)), true);
        path(g, 1, 2, bases(35), true);
        path(g, 0, 1, bases(size_t(25 + c.extra), 'C'));
        EXPECT_EQ(g.hasLongIndel(c.maxDiff), c.longIndel);
    }

    // A non-reference node gets its position along the path that reaches
    // it first; a second path into it is measured against that position.
    KmerPathGraph g;
    g.reset(5);
    addNodes(g, 3);
    g.ref_source = 0;
    g.ref_sink = 2;
    g.kmers[0].isRef = g.kmers[2].isRef = 1;
    g.kmers[0].pos = 0;
    g.kmers[2].pos = 40;
    path(g, 0, 1, bases(25)); // node 1 at 20
    path(g, 1, 2, bases(25)); // 20 bases for 20: fine
    path(g, 0, 2, bases(45), true);
    EXPECT_FALSE(g.hasLongIndel(3));
    EXPECT_EQ(g.kmers[1].pos, 20);
    path(g, 0, 1, bases(45)); // 40 bases for 20
    EXPECT_TRUE(g.hasLongIndel(3));
}

TEST(KmerPathGraph, EvidenceListsAreReusedAfterReset)
{
    KmerPathGraph g;
    g.reset(10);
    for (int i = 0; i < 20; ++i) {
        const int idx = g.takeEvidence(10);
        EXPECT_EQ(idx, i);
        g.evidence[size_t(idx)].occurrences.push_back({nullptr, i});
    }
    g.reset(11);
    std::vector<int> taken;
    for (int i = 0; i < 6; ++i) taken.push_back(g.takeEvidence(11));
    EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    for (int i : taken) {
        EXPECT_TRUE(g.evidence[size_t(i)].occurrences.empty());
        EXPECT_EQ(g.evidence[size_t(i)].kmerSize, 11);
    }
    EXPECT_EQ(g.evidence.size(), 20u);
    EXPECT_EQ(g.nextEvidence, 6);
}

TEST(KmerPathGraph, ReferencePositionsAndUniqueEnds)
{
    const GRAPH::ReadSequence ref{"ref", "ACGTACGTTT", 0, 10, 1, true};
    KmerPathGraph g;
    g.reset(3);
    addNodes(g, 3);
    for (int i = 0; i < 3; ++i) {
        g.kmers[size_t(i)].isRef = 1;
        g.kmers[size_t(i)].refEvidence = g.takeEvidence(3);
    }
    g.evidence[0].occurrences = {{&ref, 0}};
    g.evidence[1].occurrences = {{&ref, 40000}, {&ref, 4}};
    g.evidence[2].occurrences = {{&ref, 7}, {&ref, 9}};
    g.ref_source = 0;
    g.ref_sink = 2;
    g.set_refidx_start_end();
    EXPECT_EQ(g.kmers[0].pos, 0);
    EXPECT_EQ(g.kmers[1].pos, 40000); // 32 bits: no wrap
    EXPECT_EQ(g.kmers[2].pos, 7);
    EXPECT_TRUE(g.kmers[0].uniqueRefSource);
    EXPECT_FALSE(g.kmers[2].uniqueRefSink); // twice in the reference
    g.kmers[0].not_valid = 1;
    EXPECT_THROW(g.set_refidx_start_end(), std::exception);
}

TEST(KmerPathGraph, MergeKeepsTheSmallerPathId)
{
    KmerPathGraph g;
    g.reset(3);
    addNodes(g, 5);
    g.ref_source = 0;
    g.ref_sink = 4;
    // Paths 0 to 2 are fillers so that node 2's in-path is 7 and its out-path 3.
    path(g, 0, 4, "AAAA");
    path(g, 0, 4, "AAAC");
    path(g, 0, 4, "AAAG");
    path(g, 2, 3, "ACGTT", true); // 3
    path(g, 0, 4, "AAAT");
    path(g, 0, 4, "AACA");
    path(g, 0, 4, "AACC");
    path(g, 1, 2, "GGACG", true); // 7
    g.mergePaths();
    EXPECT_TRUE(g.kmers[2].not_valid);
    EXPECT_TRUE(g.paths[7].not_valid);
    EXPECT_FALSE(g.paths[3].not_valid);
    EXPECT_EQ(g.paths[3].seq, "GGACGTT");
    EXPECT_EQ(g.paths[3].start_kmer_id, 1);
    EXPECT_EQ(g.paths[3].end_kmer_id, 3);
    EXPECT_EQ(g.kmers[1].outPaths, std::vector<int>{3});
    // The reference ends stay even with one path in and one out.
    EXPECT_FALSE(g.kmers[0].not_valid);
    // Nothing in the listing names a removed path.
    testing::internal::CaptureStderr();
    const std::string text = printed(g);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(text.find("P7["), std::string::npos);

    // The other direction: the in-path has the smaller id.
    KmerPathGraph h;
    h.reset(3);
    addNodes(h, 4);
    h.ref_source = 0;
    h.ref_sink = 3;
    path(h, 0, 1, "ACGT"); // 0
    path(h, 1, 3, "CGTA"); // 1
    path(h, 2, 2, "GGGG"); // 2: a one-path loop
    h.mergePaths();
    EXPECT_EQ(h.paths[0].seq, "ACGTA");
    EXPECT_EQ(h.paths[0].end_kmer_id, 3);
    EXPECT_TRUE(h.paths[1].not_valid);
    EXPECT_EQ(h.kmers[3].inPaths, std::vector<int>{0});
    EXPECT_TRUE(h.paths[2].not_valid);
    EXPECT_TRUE(h.kmers[2].not_valid);
}

TEST(KmerPathGraph, PrintOfAResetGraph)
{
    KmerPathGraph g;
    g.reset(4);
    addNodes(g, 2);
    g.ref_source = 0;
    g.ref_sink = 1;
    path(g, 0, 1, "ACGTA", true);
    g.kmers[0].isRef = 1;
    EXPECT_EQ(printed(g),
              "PathGraph_K4_KC2_EC1_RS0_RE1{\nP0[0(-1) ACGTA 1(-1)]R \n> V0(-1)[-1,-1]R > 0\n0 > V1(-1)[-1,-1] >\n}\n");
    g.reset(5);
    EXPECT_EQ(printed(g), "PathGraph_K5_KC0_EC0_RS0_RE1{\n}\n");

    // Inconsistent lists are reported on standard error.
    KmerPathGraph bad;
    bad.reset(3);
    addNodes(bad, 2);
    path(bad, 0, 1, "ACGT");
    bad.kmers[0].inPaths.push_back(0);
    testing::internal::CaptureStderr();
    printed(bad);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error : in edge 0 of kmer 0 , end kmer id is 1\n");
}

TEST(KmerPathGraph, AllPathsFromEachStart)
{
    KmerPathGraph g;
    g.reset(25);
    addNodes(g, 4);
    g.kmers[0].isRef = g.kmers[2].isRef = 1;
    g.kmers[0].uniqueRefSource = 1;
    g.kmers[2].uniqueRefSink = 1;
    const std::string p = bases(25) + "CCGGT"; // 30 bases
    const std::string c = bases(25) + "TTG";   // 28 bases: 3 beyond its first k-mer
    path(g, 0, 1, p, true);
    path(g, 1, 2, c, true);
    path(g, 1, 3, bases(25) + "G");
    path(g, 3, 3, bases(26)); // a loop on an end without exit of its own
    std::vector<HaplotypeInfo> out{HaplotypeInfo()};
    ASSERT_TRUE(g.findAllPaths(out, false));
    ASSERT_EQ(out.size(), 1u); // only node 0 has no in-path
    EXPECT_EQ(out[0].bases.size(), 33u);
    EXPECT_EQ(out[0].bases, p + "TTG");
    EXPECT_TRUE(out[0].isRef);
    EXPECT_TRUE(out[0].startsAtRefSource);
    EXPECT_TRUE(out[0].endsAtRefSink);
    EXPECT_EQ(out[0].score, 0.0);

    // A second start and an end without out-paths: its empty continuation
    // leaves the path with its own bases.
    addNodes(g, 2);
    path(g, 4, 5, bases(27, 'G'));
    ASSERT_TRUE(g.findAllPaths(out, false));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].bases, bases(27, 'G'));
    EXPECT_FALSE(out[1].isRef);
    EXPECT_FALSE(out[1].startsAtRefSource);
    EXPECT_FALSE(out[1].endsAtRefSink);

    // The trace names each node once complete.
    testing::internal::CaptureStderr();
    g.findAllPaths(out, true);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("kmer 0*\n0 bases=" + p + "TTG,RSE,score=0*.00000001\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("kmer 2\n0 bases=,RE,score=0*.00000001\n"), std::string::npos) << trace;
}

TEST(KmerPathGraph, TooManyPathsAreGivenUp)
{
    // 30 bubbles in a row: 2^30 paths.
    KmerPathGraph g;
    g.reset(1);
    addNodes(g, 31);
    for (int i = 0; i < 30; ++i) {
        path(g, i, i + 1, "AC");
        path(g, i, i + 1, "AG");
    }
    std::vector<HaplotypeInfo> out(3);
    EXPECT_FALSE(g.findAllPaths(out, false, 10000));
    EXPECT_TRUE(out.empty());
    // Ten bubbles fit.
    KmerPathGraph s;
    s.reset(1);
    addNodes(s, 11);
    for (int i = 0; i < 10; ++i) {
        path(s, i, i + 1, "AC");
        path(s, i, i + 1, "AG");
    }
    ASSERT_TRUE(s.findAllPaths(out, false, 10000));
    EXPECT_EQ(out.size(), 1024u);
}

TEST(KmerPathGraph, DeepGraphsAreWalkedWithoutRecursion)
{
    // A chain far deeper than a thread's stack would allow recursion for.
    const int n = 300000;
    KmerPathGraph g;
    g.reset(1);
    addNodes(g, n);
    g.ref_source = 0;
    g.ref_sink = n - 1;
    for (int i = 0; i < n; ++i) g.kmers[size_t(i)].isRef = 1;
    g.kmers[0].pos = 0;
    g.kmers[size_t(n - 1)].pos = n - 1;
    for (int i = 0; i + 1 < n; ++i) path(g, i, i + 1, "AC", i + 2 < n);
    EXPECT_FALSE(g.hasLoop());
    // The last step is not a reference path: its end is n - 2 bases on.
    g.kmers[size_t(n - 2)].pos = n - 2;
    EXPECT_FALSE(g.hasLongIndel(0));
    path(g, n - 1, 0, "AC");
    EXPECT_TRUE(g.hasLoop());
    EXPECT_TRUE(g.paths.back().inLoop);
}

} // namespace
