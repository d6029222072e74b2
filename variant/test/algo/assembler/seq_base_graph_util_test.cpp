/*
 * Checks the pruning helpers on small k-mer and sequence graphs: dropping whatever lies off every
 * path from the reference source to the sink, marking reachable vertices, cutting non-reference
 * edges beyond the reference ends, splitting a graph into chains, and pruning or marking chains by
 * weight. The graphtest KmerGraph helper builds most graphs, with path and e adding edges that
 * carry a multiplicity and an optional reference flag. Colour 4 is what the walks and the marking
 * leave on the vertices or edges they reached or kept.
 */
#include "algo/assembler/seq_base_graph_util.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "graph_test_util.h"

namespace {

using GRAPH::Chain;
using GRAPH::SimpleEdge;
typedef GRAPH::SeqBaseGraphUtil<GRAPH::MultiSampleKmerVertex, GRAPH::MultiSampleEdge> KmerUtil;

std::set<std::string> kmers(const graphtest::KmerGraph& kg)
{
    std::set<std::string> out;
    for (auto v : kg.g->vertexList()) out.insert(kg.kmerOf(v));
    return out;
}

TEST(SeqBaseGraphUtilTest, PathsNotConnectedToTheReferenceGo)
{
    graphtest::KmerGraph kg(3);
    kg.path({"AAA", "AAC", "ACC", "CCC"}, 5, true);
    kg.path({"AAC", "ACG", "CGG"}, 5); // leaves and never returns
    kg.path({"AAC", "ACT", "CCC"}, 5); // a bubble
    kg.path({"TTT", "TTA", "ACC"}, 5); // joins from nowhere
    kg.path({"CCC", "CCG"}, 5);        // runs past the sink
    kg.g->refSourceVertex = kg.v("AAA");
    kg.g->refSinkVertex = kg.v("CCC");
    // Only vertices on a path from AAA to CCC stay: ACT sits on a bubble and stays, while ACG and
    // CGG never reach CCC, TTT and TTA cannot be reached from AAA, and CCG lies past the sink.
    KmerUtil::removePathsNotConnectedToRef(*kg.g);
    EXPECT_EQ(kmers(kg), (std::set<std::string>{"AAA", "AAC", "ACC", "CCC", "ACT"}));
    EXPECT_EQ(kg.g->num_edges(), 5u);

    // Without reference ends it is a misuse, reported as such.
    graphtest::KmerGraph none(3);
    none.path({"AAA", "AAC"}, 1);
    EXPECT_THROW(KmerUtil::removePathsNotConnectedToRef(*none.g), RuntimeError);

    // markReachable: backwards only, or both ways.
    graphtest::KmerGraph m(3);
    m.path({"AAA", "AAC", "ACC"}, 1);
    m.path({"GGG", "ACC"}, 1);
    m.path({"AAC", "TTT"}, 1);
    // Walking backwards from ACC reaches AAC, AAA and GGG but not TTT, which hangs off an out-edge
    // of AAC; walking both ways also follows that edge, so all five vertices are marked.
    GRAPH::markReachable(*m.g, m.v("ACC"), false);
    std::set<std::string> black;
    for (auto v : m.g->vertexList())
        if (m.g->vertexColor(v) == 4) black.insert(m.kmerOf(v));
    EXPECT_EQ(black, (std::set<std::string>{"AAA", "AAC", "ACC", "GGG"}));
    GRAPH::markReachable(*m.g, m.v("ACC"), true);
    int all = 0;
    for (auto v : m.g->vertexList()) all += m.g->vertexColor(v) == 4;
    EXPECT_EQ(all, 5);
}

SeqStringGraph::Vertex addSeq(SeqStringGraph& g, const std::string& seq)
{
    GRAPH::SeqStringVertex d;
    d.sequence = seq;
    d.id = g.idFactory.nextId();
    return g.addVertex(d);
}

TEST(SeqBaseGraphUtilTest, NonReferenceEdgesBeyondTheReferenceEnds)
{
    IdFactory ids;
    SeqStringGraph g(3, ids);
    auto p = addSeq(g, "P"), q = addSeq(g, "Q"), r = addSeq(g, "R");
    auto s = addSeq(g, "S"), m = addSeq(g, "M"), t = addSeq(g, "T"), u = addSeq(g, "U"), x = addSeq(g, "X");
    g.addEdge(s, m, SimpleEdge(3, true));
    g.addEdge(m, t, SimpleEdge(3, true));
    // A diamond upstream of the source: P -> Q, P -> R, Q -> S, R -> S.
    g.addEdge(p, q, SimpleEdge(1, false));
    g.addEdge(p, r, SimpleEdge(1, false));
    g.addEdge(q, s, SimpleEdge(1, false));
    g.addEdge(r, s, SimpleEdge(1, false));
    // Downstream of the sink, and a bubble between the ends that stays.
    g.addEdge(t, u, SimpleEdge(2, false));
    g.addEdge(s, x, SimpleEdge(1, false));
    g.addEdge(x, t, SimpleEdge(1, false));
    ASSERT_EQ(g.findRefSourceVertex(), s);
    ASSERT_EQ(g.findRefSinkVertex(), t);
    // Everything before S and after T goes, including the whole diamond even though P reaches S
    // two ways, and vertices left without edges are dropped; the S to X to T bubble lies between
    // the ends and stays.
    GRAPH::removeNonRefEdgesBeyondRefEnds(g);
    std::vector<std::string> left;
    for (auto v : g.vertexList()) left.push_back(g.vertexData(v).sequence);
    EXPECT_EQ(left, (std::vector<std::string>{"S", "M", "T", "X"}));
    EXPECT_EQ(g.num_edges(), 4u);

    // Nothing beyond the ends: nothing changes.
    GRAPH::removeNonRefEdgesBeyondRefEnds(g);
    EXPECT_EQ(g.num_edges(), 4u);
    EXPECT_EQ(g.num_vertices(), 4u);
}

std::vector<std::string> chainTexts(graphtest::KmerGraph& kg)
{
    std::vector<Chain> chains;
    // Every chain is checked to end at the target of its last edge.
    GRAPH::collectChains(*kg.g, chains);
    std::vector<std::string> out;
    for (const Chain& c : chains) {
        std::string s = kg.kmerOf(kg.g->source(c.edges.front()));
        for (const auto& e : c.edges) s += ">" + kg.kmerOf(kg.g->target(e));
        EXPECT_EQ(c.lastVertex, kg.g->target(c.edges.back()));
        out.push_back(s);
    }
    return out;
}

TEST(SeqBaseGraphUtilTest, Chains)
{
    graphtest::KmerGraph line(3);
    line.path({"AAA", "AAC", "ACC"}, 1);
    EXPECT_EQ(chainTexts(line), (std::vector<std::string>{"AAA>AAC>ACC"}));

    graphtest::KmerGraph cycle(3);
    cycle.path({"AAA", "AAC", "ACA", "AAA"}, 1);
    // A cycle with no way in has no vertex to start a chain, so nothing is collected.
    EXPECT_TRUE(chainTexts(cycle).empty());

    graphtest::KmerGraph branch(3);
    branch.path({"AAA", "AAC", "ACC", "CCC", "CCG"}, 1);
    branch.path({"AAC", "ACT", "CTC", "CCC"}, 1);
    branch.path({"GGG", "GGA", "GAA", "GGG"}, 1); // a cycle without a source: no chain
    // AAC splits and CCC joins, so chains stop and start at those two vertices; the GGG cycle has
    // no way in and yields no chain.
    EXPECT_EQ(chainTexts(branch), (std::vector<std::string>{"AAA>AAC", "AAC>ACC>CCC", "AAC>ACT>CTC>CCC", "CCC>CCG"}));
    graphtest::KmerGraph loop(3);
    loop.path({"TTT", "GGG", "GGA", "GAA", "GGG"}, 1);
    // Entered from TTT, the cycle becomes a single chain that ends where it began, because GGG has
    // two in-edges.
    EXPECT_EQ(chainTexts(loop), (std::vector<std::string>{"TTT>GGG", "GGG>GGA>GAA>GGG"}));
}

TEST(SeqBaseGraphUtilTest, LowWeightChainsArePruned)
{
    graphtest::KmerGraph kg(3);
    kg.path({"AAA", "AAC"}, 3, true);
    kg.path({"AAC", "ACC", "CCC"}, 3, true);
    kg.e("AAC", "ACG", 1); // supported chain: 1, 2, 1
    kg.e("ACG", "CGG", 2);
    kg.e("CGG", "GGC", 1);
    kg.path({"AAC", "ACT", "CTT"}, 1); // weak
    kg.path({"AAC", "AGA", "GAT"}, 1, false);
    kg.e("GAT", "ATT", 1, true); // weak but holds a reference edge
    // At a threshold of 2, the all-1 chain through ACT goes together with its vertices, while the
    // 1, 2, 1 chain and the weak chain that holds a reference edge both stay.
    GRAPH::pruneLowWeightChains(*kg.g, 2);
    EXPECT_TRUE(kg.hasEdge("CGG", "GGC"));
    EXPECT_FALSE(kg.hasEdge("AAC", "ACT"));
    EXPECT_FALSE(kg.hasEdge("ACT", "CTT"));
    EXPECT_TRUE(kg.hasEdge("AAC", "AGA"));
    EXPECT_EQ(kmers(kg), (std::set<std::string>{"AAA", "AAC", "ACC", "CCC", "ACG", "CGG", "GGC", "AGA", "GAT", "ATT"}));
}

TEST(SeqBaseGraphUtilTest, SupportedChainsAreMarked)
{
    graphtest::KmerGraph kg(3);
    kg.path({"AAA", "AAC", "ACC"}, 3);
    kg.path({"AAC", "ACT", "CTT"}, 1);
    kg.path({"GGA", "GAG", "AGG", "GGA"}, 5); // a cycle no start reaches
    // Colours are cleared first, so that any colour 4 seen afterwards comes from this call alone.
    for (const auto& e : kg.g->edgeList()) kg.g->edgeColor(e) = 0;
    GRAPH::markSupportedChains(*kg.g, 2);
    std::vector<std::string> kept;
    for (const auto& e : kg.g->edgeList())
        if (kg.g->edgeColor(e) == 4) kept.push_back(kg.kmerOf(kg.g->source(e)) + ">" + kg.kmerOf(kg.g->target(e)));
    // Only the two weight-3 chains are marked: the weight-1 branch falls short, and the weight-5
    // cycle is never reached from a chain start.
    EXPECT_EQ(kept, (std::vector<std::string>{"AAA>AAC", "AAC>ACC"}));
}

} // namespace
