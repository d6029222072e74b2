/*
 * Tests for searchBestPaths, which enumerates the source-to-sink paths of a small sequence graph
 * built with SeqGraph and fills the output vector with one haplotype per path. Each haplotype
 * carries the bases joined along its path, a score equal to log10 of the product of its branch
 * shares, and a reference flag. The tests also cover sorting by score, the maximum path count,
 * renumbering of vertex ids, the verbose stderr trace, and cases that yield no paths at all.
 */
#include "algo/assembler/path_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "graph_test_util.h"

namespace {

using graphtest::SeqGraph;

// src -> a -> sink and src -> b -> sink with the given multiplicities on the
// edges leaving src; the a branch is the reference.
SeqGraph fork(int ma, int mb)
{
    // The reference branch spells AC+G+CA = ACGCA and the other branch spells ACTCA; only the
    // shares at src differ between cases.
    SeqGraph s;
    s.add("src", "AC");
    s.add("a", "G");
    s.add("b", "T");
    s.add("sink", "CA");
    s.e("src", "a", ma, true);
    s.e("a", "sink", 5, true);
    s.e("src", "b", mb);
    s.e("b", "sink", 5);
    return s;
}

TEST(SearchBestPaths, SingleVertexIsOneReferencePath)
{
    SeqGraph s;
    s.add("only", "ACGTA");
    // The vector is presized to 3, so the size check shows the output is replaced rather than
    // appended to; a lone vertex is one path with score log10(1) = 0.
    std::vector<HaplotypeInfo> out(3);
    searchBestPaths(*s.g, 4, out, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bases, "ACGTA");
    EXPECT_EQ(out[0].score, 0.0);
    EXPECT_TRUE(out[0].isRef);
}

TEST(SearchBestPaths, ScoresAreLogSharesOfTheBranchWeights)
{
    struct Case {
        int ma, mb;
        double shareA, shareB;
    } cases[] = {
        {3, 1, 0.75, 0.25},
        {1, 3, 0.25, 0.75},
        {1, 0, 2.0 / 3, 1.0 / 3}, // multiplicity 0 weighs 0.5
        {0, 0, 0.5, 0.5},
    };
    // For example, ma=3 and mb=1 give shares 3/4 and 1/4, so the scores are log10(0.75) and
    // log10(0.25).
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ma) + "/" + std::to_string(c.mb));
        SeqGraph s = fork(c.ma, c.mb);
        std::vector<HaplotypeInfo> out;
        searchBestPaths(*s.g, 10, out, false);
        ASSERT_EQ(out.size(), 2u);
        // Order follows score, and the 0/0 case ties, so each branch is picked out by its bases
        // instead of its position.
        const HaplotypeInfo& a = out[0].bases == "ACGCA" ? out[0] : out[1];
        const HaplotypeInfo& b = out[0].bases == "ACGCA" ? out[1] : out[0];
        EXPECT_EQ(a.bases, "ACGCA");
        EXPECT_EQ(b.bases, "ACTCA");
        EXPECT_NEAR(a.score, std::log10(c.shareA), 1e-12);
        EXPECT_NEAR(b.score, std::log10(c.shareB), 1e-12);
        EXPECT_TRUE(a.isRef);
        EXPECT_FALSE(b.isRef);
        EXPECT_GE(out[0].score, out[1].score);
    }
}

TEST(SearchBestPaths, DeadEndsTakeNoShareAndMaxPathsCuts)
{
    SeqGraph s = fork(3, 1);
    s.add("dead", "GGG");
    // The dead vertex has no out-edge, so its multiplicity of 100 is left out of the shares, which
    // stay 3/4 and 1/4.
    s.e("src", "dead", 100);
    std::vector<HaplotypeInfo> out;
    searchBestPaths(*s.g, 10, out, false);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NEAR(out[0].score, std::log10(0.75), 1e-12);
    EXPECT_NEAR(out[1].score, std::log10(0.25), 1e-12);

    // A limit of 1 keeps only the best-scoring path, the reference one.
    searchBestPaths(*s.g, 1, out, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bases, "ACGCA");
}

TEST(SearchBestPaths, SinkWithAnOutEdgeEndsNoPath)
{
    SeqGraph s = fork(3, 1);
    s.add("beyond", "TT");
    // Once the former sink has an out-edge, the search is expected to return no path at all.
    s.e("sink", "beyond", 2);
    std::vector<HaplotypeInfo> out;
    searchBestPaths(*s.g, 10, out, false);
    EXPECT_TRUE(out.empty());
}

TEST(SearchBestPaths, CombinesBranchesInScoreOrderAndRenumbers)
{
    // Two forks in a row: 3:1 then 1:1; four paths, scores sorted.
    SeqGraph s;
    s.add("src", "A");
    s.add("x", "C");
    s.add("y", "G");
    s.add("mid", "T");
    s.add("p", "A");
    s.add("q", "C");
    s.add("sink", "G");
    s.g->vertexData(s.v("src")).id = 40; // former ids are replaced
    s.e("src", "x", 3, true);
    s.e("src", "y", 1);
    s.e("x", "mid", 3, true);
    s.e("y", "mid", 1);
    s.e("mid", "p", 1, true);
    s.e("mid", "q", 1);
    s.e("p", "sink", 1, true);
    s.e("q", "sink", 1);
    std::vector<HaplotypeInfo> out;
    searchBestPaths(*s.g, 10, out, false);
    ASSERT_EQ(out.size(), 4u);
    std::vector<std::string> bases;
    for (size_t i = 0; i < out.size(); ++i) {
        bases.push_back(out[i].bases);
        if (i) {
            EXPECT_GE(out[i - 1].score, out[i].score);
        }
    }
    // The best path scores 0.75 x 0.5 = 0.375 and the worst 0.25 x 0.5 = 0.125; the worst path
    // goes through y, hence the prefix AG.
    EXPECT_NEAR(out[0].score, std::log10(0.375), 1e-12);
    EXPECT_NEAR(out[3].score, std::log10(0.125), 1e-12);
    EXPECT_EQ(std::count(bases.begin(), bases.end(), "ACTAG"), 1);
    EXPECT_EQ(std::count(bases.begin(), bases.end(), "AGTCG"), 1);
    EXPECT_EQ(out[3].bases.substr(0, 2), "AG");
    int expect = 0;
    // Ids are rewritten to 0, 1, ... in vertex-list order, so the 40 set above is gone.
    for (auto v : s.g->vertexList()) EXPECT_EQ(s.g->vertexData(v).id, expect++);

    searchBestPaths(*s.g, 3, out, false);
    EXPECT_EQ(out.size(), 3u);
}

TEST(SearchBestPaths, VerboseTraceListsEachVertex)
{
    SeqGraph s = fork(3, 1);
    s.g->vertexData(s.v("src")).id = 17;
    std::vector<HaplotypeInfo> out;
    testing::internal::CaptureStderr();
    searchBestPaths(*s.g, 10, out, true);
    const std::string err = testing::internal::GetCapturedStderr();
    // The trace prints each vertex id before renumbering, then its paths with flags and the score
    // as an integer times 1e-8, for example log10(0.75) as -12493874.
    EXPECT_NE(
        err.find("id v17\n0 bases=ACGCA,RSE,score=-12493874*.00000001\n1 bases=ACTCA,SE,score=-60205999*.00000001\n"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("id v3\n0 bases=CA,RSE,score=0*.00000001\n"), std::string::npos) << err;
}

TEST(SearchBestPaths, CycleEndsAndNoSourceGivesNothing)
{
    SeqGraph s = fork(3, 1);
    // Cutting only the edge b->src leaves both paths, which come out in score order.
    s.e("b", "src", 1); // closes a cycle through src; only that edge is cut
    std::vector<HaplotypeInfo> out;
    searchBestPaths(*s.g, 10, out, false);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bases, "ACGCA");
    EXPECT_EQ(out[1].bases, "ACTCA");

    // An empty graph has no source, so no path is produced.
    SeqGraph empty;
    searchBestPaths(*empty.g, 10, out, false);
    EXPECT_TRUE(out.empty());
}

} // namespace
