/*
 * Exercises multi-sample edge counting and the sequence graph's bookkeeping: merging of repeated
 * edges and the reference flags they set, removal of vertices and edges with the order of what
 * remains kept, pruning of isolated vertices, cycle detection, and conversion of a k-mer graph
 * into a sequence graph. Vertices come either from addSeq, which takes each id from the graph's
 * own IdFactory, or from the graphtest KmerGraph helper. Reference source and sink are judged from
 * reference edges, while a cached refSourceVertex survives orphan pruning until the vertex itself
 * is removed.
 */
#include "algo/assembler/seq_base_graph.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "graph_test_util.h"

namespace {

using GRAPH::MultiSampleEdge;
using GRAPH::SimpleEdge;
typedef SeqStringGraph::Vertex SV;

// g.idFactory is the factory the graph was built with, so the caller's IdFactory counts every
// vertex added here.
SV addSeq(SeqStringGraph& g, const std::string& seq, bool isRef = false)
{
    GRAPH::SeqStringVertex d;
    d.sequence = seq;
    d.isRef = isRef;
    d.id = g.idFactory.nextId();
    return g.addVertex(d);
}

std::vector<std::string> sequences(const SeqStringGraph& g)
{
    std::vector<std::string> out;
    for (SV v : g.vertexList()) out.push_back(g.vertexData(v).sequence);
    return out;
}

TEST(MultiSampleEdgeTest, KeepsTheLargestPerSampleCounts)
{
    // The arguments are the reference flag, the starting multiplicity and the number of per-sample
    // counts kept. With one slot the single sample of 1 + 4 gives the label 5/5, and the running
    // sample count returns to 0 after the flush.
    MultiSampleEdge e(false, 1, 1);
    e.incMultiplicity(4);
    e.flushSample();
    EXPECT_EQ(e.multiplicity, 5);
    EXPECT_EQ(e.sampleMultiplicity, 0u);
    EXPECT_EQ(e.label(), "5/5");

    MultiSampleEdge two(false, 1, 2);
    two.incMultiplicity(4);
    two.flushSample();
    // With two slots the seed of 1 is still kept beside the sample of 5, so the part after the
    // slash reads 1.
    EXPECT_EQ(two.label(), "5/1");
    // A second sample of 3 pushes the seed value out.
    two.incMultiplicity(3);
    two.flushSample();
    EXPECT_EQ(two.multiplicity, 8);
    EXPECT_EQ(two.label(), "8/3");
    EXPECT_EQ(SimpleEdge(12, true).label(), "12");

    try {
        MultiSampleEdge bad(false, 1, 0);
        FAIL() << "capacity 0 accepted";
    } catch (const Exception& ex) {
        EXPECT_NE(std::string(ex.what()).find("singleSampleCapacity > 0"), std::string::npos) << ex.what();
    }
}

TEST(SeqBaseGraphTest, AddEdgeMergesAndMarksReferenceVertices)
{
    IdFactory ids;
    SeqStringGraph g(3, ids);
    SV a = addSeq(g, "ACG"), b = addSeq(g, "T"), c = addSeq(g, "A");
    // A parallel edge is merged into the existing one: multiplicities add up to 5 and the
    // reference flag is ORed in.
    auto e1 = g.addEdge(a, b, SimpleEdge(2, false));
    auto e2 = g.addEdge(a, b, SimpleEdge(3, true));
    EXPECT_EQ(e1, e2);
    EXPECT_EQ(g.num_edges(), 1u);
    EXPECT_EQ(g.edgeData(e1).multiplicity, 5);
    EXPECT_TRUE(g.edgeData(e1).isRef);
    // Merging into an existing edge leaves the vertices' flags alone.
    EXPECT_FALSE(g.vertexData(a).isRef);
    // A new reference edge marks both of its endpoints as reference vertices.
    g.addEdge(b, c, SimpleEdge(1, true));
    EXPECT_TRUE(g.vertexData(b).isRef);
    EXPECT_TRUE(g.vertexData(c).isRef);
    g.addEdge(a, b, SimpleEdge(1, false));
    EXPECT_TRUE(g.edgeData(e1).isRef);
    EXPECT_EQ(g.edgeData(e1).multiplicity, 6);

    EXPECT_TRUE(g.isRefSource(a)); // no reference in-edge, a reference out-edge
    EXPECT_TRUE(g.isRefSink(c));
    // a is the source although its own isRef flag stays false, because the ends are judged by
    // reference edges.
    EXPECT_EQ(g.findRefSourceVertex(), a);
    EXPECT_EQ(g.findRefSinkVertex(), c);
    EXPECT_EQ(ids.counter, 3);
    try {
        SeqStringGraph bad(0, ids);
        FAIL() << "k-mer size 0 accepted";
    } catch (const Exception& ex) {
        EXPECT_NE(std::string(ex.what()).find("kmerSize >= 1"), std::string::npos);
    }
}

TEST(SeqBaseGraphTest, RemovalKeepsTheOrderOfWhatStays)
{
    IdFactory ids;
    SeqStringGraph g(3, ids);
    SV a = addSeq(g, "A"), b = addSeq(g, "B"), c = addSeq(g, "C"), d = addSeq(g, "D");
    g.addEdge(a, b, SimpleEdge(1, false));
    g.addEdge(a, c, SimpleEdge(2, false));
    g.addEdge(a, d, SimpleEdge(3, false));
    g.addEdge(b, b, SimpleEdge(4, false)); // loop
    g.addEdge(c, b, SimpleEdge(5, false));
    // b touches four edges, one of them a loop, and removing it leaves a with its out-edges to c
    // and d still in insertion order.
    g.addEdge(b, d, SimpleEdge(6, false));

    // Removing a vertex with a loop removes the loop once.
    EXPECT_TRUE(g.removeVertex(b));
    EXPECT_FALSE(g.removeVertex(g.null_vertex()));
    EXPECT_EQ(sequences(g), (std::vector<std::string>{"A", "C", "D"}));
    ASSERT_EQ(g.out_degree(a), 2u);
    EXPECT_EQ(g.target(g.outEdge(a, 0)), c);
    EXPECT_EQ(g.target(g.outEdge(a, 1)), d);
    std::vector<int> mult;
    for (const auto& e : g.edgeList()) mult.push_back(g.edgeData(e).multiplicity);
    EXPECT_EQ(mult, (std::vector<int>{2, 3}));
    EXPECT_EQ(g.out_degree(c), 0u);
    EXPECT_EQ(g.in_degree(d), 1u);

    // Removing a's first out-edge shifts d to index 0 and leaves c with no in-edge.
    g.removeEdge(g.outEdge(a, 0));
    ASSERT_EQ(g.out_degree(a), 1u);
    EXPECT_EQ(g.target(g.outEdge(a, 0)), d);
    EXPECT_EQ(g.in_degree(c), 0u);
}

TEST(SeqBaseGraphTest, SingletonOrphansGoButTheReferenceSourceStays)
{
    IdFactory ids;
    {
        SeqStringGraph g(3, ids);
        addSeq(g, "A");
        addSeq(g, "C");
        addSeq(g, "G");
        g.removeSingletonOrphanVertices();
        // Judged against the graph as it shrinks: the last one is then the
        // only vertex, hence a reference source.
        EXPECT_EQ(sequences(g), (std::vector<std::string>{"G"}));
    }
    {
        SeqStringGraph g(3, ids);
        addSeq(g, "A");
        SV c = addSeq(g, "C");
        addSeq(g, "G");
        // A cached reference source is kept even though it has no edges.
        g.refSourceVertex = c;
        g.removeSingletonOrphanVertices();
        EXPECT_EQ(sequences(g), (std::vector<std::string>{"C"}));
        // A removed cached end is no end at all.
        EXPECT_TRUE(g.removeVertex(c));
        EXPECT_EQ(g.findRefSourceVertex(), g.null_vertex());
        SV n = addSeq(g, "T");
        EXPECT_FALSE(g.isRefSource(n));
    }
}

TEST(SeqBaseGraphTest, Cycles)
{
    graphtest::KmerGraph none(3);
    none.v("ACG");
    none.v("CGT");
    EXPECT_FALSE(none.g->hasCycles());

    graphtest::KmerGraph loop(3);
    loop.e("AAA", "AAA", 1);
    EXPECT_TRUE(loop.g->hasCycles());

    graphtest::KmerGraph dag(3);
    dag.path({"ACG", "CGT", "GTA", "TAC"}, 1);
    // ACG reaches GTA along two paths; reaching a vertex twice this way is not a cycle, and only
    // the edge back to ACG makes one.
    dag.e("ACG", "CGA", 1);
    dag.e("CGA", "GTA", 1);
    EXPECT_FALSE(dag.g->hasCycles());
    dag.e("TAC", "ACG", 1);
    EXPECT_TRUE(dag.g->hasCycles());
}

TEST(SeqBaseGraphTest, SequenceGraphOfAKmerChain)
{
    graphtest::KmerGraph kg(3);
    kg.e("ACG", "CGT", 4, true);
    kg.e("CGT", "GTA", 2);
    kg.g->vertexData(kg.v("CGT")).mark = '+';
    // Ids come from seqIds, starting at 7, not from the k-mer graph's factory.
    IdFactory seqIds(7);
    std::unique_ptr<SeqStringGraph> sg(kg.g->toSequenceGraph(seqIds));
    EXPECT_EQ(sg->kmerSize, 3);
    // The first vertex keeps its whole k-mer and each later one only the base it adds, so ACG,
    // CGT, GTA become ACG, T, A; marks, multiplicities and edge reference flags carry over in
    // order.
    EXPECT_EQ(sequences(*sg), (std::vector<std::string>{"ACG", "T", "A"}));
    std::vector<int> ids, mult;
    std::vector<char> marks;
    for (SV v : sg->vertexList()) {
        ids.push_back(sg->vertexData(v).id);
        marks.push_back(sg->vertexData(v).mark);
    }
    EXPECT_EQ(ids, (std::vector<int>{7, 8, 9}));
    EXPECT_EQ(marks, (std::vector<char>{0, '+', 0}));
    std::vector<bool> refs;
    for (const auto& e : sg->edgeList()) {
        mult.push_back(sg->edgeData(e).multiplicity);
        refs.push_back(sg->edgeData(e).isRef);
    }
    EXPECT_EQ(mult, (std::vector<int>{4, 2}));
    EXPECT_EQ(refs, (std::vector<bool>{true, false}));
    // Reference flags come from the reference edges only.
    std::vector<bool> vref;
    for (SV v : sg->vertexList()) vref.push_back(sg->vertexData(v).isRef);
    // ACG and T are the ends of the reference edge; A is reached only through a non-reference
    // edge.
    EXPECT_EQ(vref, (std::vector<bool>{true, true, false}));
    // The conversion leaves the cached reference source unset.
    EXPECT_EQ(sg->refSourceVertex, sg->null_vertex());
}

} // namespace
