#include "algo/assembler/adaptive_chain_pruning.h"

#include <gtest/gtest.h>

#include <boost/math/special_functions/digamma.hpp>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "graph_test_util.h"

namespace {

using GRAPH::Chain;
typedef GRAPH::SeqBaseGraphUtil<GRAPH::MultiSampleKmerVertex, GRAPH::MultiSampleEdge> KmerUtil;

TEST(AdaptiveChainPruningTest, Digamma)
{
    EXPECT_NEAR(KmerUtil::digamma(1), -0.5772156649015329, 1e-12);
    for (double x : {1e-6, 0.003, 0.5, 1.0, 2.5, 10.0, 48.75, 49.0, 49.25, 50.0, 1000.0})
        EXPECT_NEAR(KmerUtil::digamma(x), boost::math::digamma(x),
                    1e-9 * std::max(1.0, std::fabs(boost::math::digamma(x))))
            << x;
    // The recurrence and the series agree across 49.
    EXPECT_NEAR(KmerUtil::digamma(49.5) - KmerUtil::digamma(48.5), 1 / 48.5, 1e-14);
    EXPECT_THROW(KmerUtil::digamma(0), RuntimeError);
}

TEST(AdaptiveChainPruningTest, ChainLodAndErrorRates)
{
    // More reads without competition score higher; many more competing
    // reads score low.
    double prev = -1e300;
    for (int m = 1; m <= 20; ++m) {
        const double lod = GRAPH::chainLod(0, m, 0.001);
        EXPECT_GT(lod, prev) << m;
        prev = lod;
    }
    EXPECT_GT(GRAPH::chainLod(0, 10, 0.001), 4.0);
    EXPECT_LT(GRAPH::chainLod(200, 1, 0.01), 1.0);
    EXPECT_LT(GRAPH::chainLod(200, 1, 0.01), GRAPH::chainLod(5, 1, 0.01));

    struct {
        double in, out;
    } rates[] = {
        {0.001, 0.001},
        {0.0013, std::pow(10.0, -2.9)}, // phred 28.86 rounds to 29
        {0.5, std::pow(10.0, -0.3)},
        {0, 1e-9}, // clamped, not minus infinity
        {-1, 1e-9},
        {1, std::pow(10.0, -0.1)}, // clamped, not 1
        {NAN, 1e-9},
    };
    for (const auto& r : rates) EXPECT_NEAR(GRAPH::quantizedErrorRate(r.in), r.out, r.out * 1e-12) << r.in;
    for (double rate : {GRAPH::quantizedErrorRate(0), GRAPH::quantizedErrorRate(1)})
        for (int other : {0, 3, 100})
            for (int m : {0, 1, 7}) EXPECT_TRUE(std::isfinite(GRAPH::chainLod(other, m, rate))) << rate;
}

// Reference path R0..R5 (20 reads each), a SNP bubble from R1 to R4 (18
// reads) and a sequencing error from R2 to R4 (1 read).
void snpGraph(graphtest::KmerGraph& kg)
{
    kg.path({"RAA", "RAC", "RAG", "RAT", "RCA", "RCC"}, 20, true);
    kg.path({"RAC", "SAA", "SAC", "RCA"}, 18);
    kg.path({"RAG", "EAA", "EAC", "RCA"}, 1);
}

std::set<std::string> edgeSet(const graphtest::KmerGraph& kg)
{
    std::set<std::string> out;
    for (const auto& e : kg.g->edgeList()) out.insert(kg.kmerOf(kg.g->source(e)) + ">" + kg.kmerOf(kg.g->target(e)));
    return out;
}

TEST(AdaptiveChainPruningTest, ErrorsGoVariantsStay)
{
    graphtest::KmerGraph kg(3);
    snpGraph(kg);
    GRAPH::pruneChainsAdaptive(*kg.g, 100, 0.001, 1.0, 4.0);
    const std::set<std::string> edges = edgeSet(kg);
    EXPECT_TRUE(edges.count("RAC>SAA") && edges.count("SAC>RCA"));
    EXPECT_FALSE(edges.count("RAG>EAA") || edges.count("EAA>EAC") || edges.count("EAC>RCA"));
    for (auto v : kg.g->vertexList()) EXPECT_NE(kg.kmerOf(v)[0], 'E') << "error vertex left";
    EXPECT_EQ(kg.g->num_edges(), 8u);
    EXPECT_EQ(kg.g->num_vertices(), 8u);

    // The seed: the heaviest chain, then the longer one.
    std::vector<Chain> chains;
    graphtest::KmerGraph again(3);
    snpGraph(again);
    GRAPH::collectChains(*again.g, chains);
    const Chain* seed = GRAPH::pickSeedChain(*again.g, chains);
    ASSERT_TRUE(seed);
    EXPECT_EQ(again.kmerOf(again.g->source(seed->edges.front())), "RAG");
    EXPECT_EQ(seed->edges.size(), 2u);
    EXPECT_EQ(GRAPH::pickSeedChain(*again.g, {}), nullptr);
}

TEST(AdaptiveChainPruningTest, ReferenceChainsAreNeverRemoved)
{
    // A weak reference chain next to a strong alternative.
    graphtest::KmerGraph kg(3);
    kg.path({"RAA", "RAC"}, 30, true);
    kg.path({"RAC", "RAG", "RAT"}, 1, true);
    kg.path({"RAT", "RCA"}, 30, true);
    kg.path({"RAC", "SAA", "RAT"}, 29);
    GRAPH::pruneChainsAdaptive(*kg.g, 100, 0.001, 1.0, 4.0);
    EXPECT_TRUE(kg.hasEdge("RAC", "RAG"));
    EXPECT_TRUE(kg.hasEdge("RAG", "RAT"));
    EXPECT_TRUE(kg.hasEdge("SAA", "RAT"));
}

TEST(AdaptiveChainPruningTest, AWellSupportedGraphKeepsEverything)
{
    // The first pass keeps every chain, so the estimated error rate is 0:
    // the second pass must keep them all too (a rate of 0 is clamped, not
    // turned into an undefined phred value that would drop everything).
    graphtest::KmerGraph kg(3);
    kg.path({"RAA", "RAC", "RAG", "RAT", "RCA"}, 30, true);
    kg.path({"RAC", "SAA", "SAC", "RAT"}, 25);
    kg.path({"RAC", "TAA", "TAC", "RAT"}, 22);
    std::vector<Chain> chains;
    GRAPH::collectChains(*kg.g, chains);
    std::vector<const Chain*> removed;
    GRAPH::selectChains(*kg.g, chains, 100, 0.001, 1.0, 4.0, removed);
    ASSERT_TRUE(removed.empty());
    const size_t edges = kg.g->num_edges();
    GRAPH::pruneChainsAdaptive(*kg.g, 100, 0.001, 1.0, 4.0);
    EXPECT_EQ(kg.g->num_edges(), edges);

    // maxVariants 0: the expansion stops once a second chain from one start
    // is chosen, so some alternative is left out.
    removed.clear();
    GRAPH::selectChains(*kg.g, chains, 0, 0.001, 1.0, 4.0, removed);
    EXPECT_FALSE(removed.empty());
    for (const Chain* c : removed) EXPECT_FALSE(kg.g->edgeData(c->edges.front()).isRef);
}

} // namespace
