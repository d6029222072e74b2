#include "algo/assembler/seq_kmer_graph_util.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "algo/assembler/read_sequence_kmer_graph_builder.h"
#include "graph_test_util.h"

namespace {

using GRAPH::ReadSequenceKmerGraphBuilder;
using GRAPH::ReadSequenceList;
using GRAPH::SeqKmerGraph;
using GRAPH::SeqKmerGraphDanglingChainMerger;

// No 5-mer occurs twice.
const std::string kRef = "AGTCCGAGGAGAGGGTGCTTCAGAGTATGTATACCACTGG";

// A reference and reads threaded at k = 5 as the assembler does (reads may
// start anywhere), each read `copies` times.
struct Threaded {
    Threaded(const std::vector<std::string>& reads, int copies, int k = 5) : list(k, 0)
    {
        list.add("ref", ReadSequenceList::kUnnamedSample, kRef.c_str(), 0, int(kRef.size()), 1, true);
        for (const std::string& r : reads) {
            texts.push_back(r);
            for (int i = 0; i < copies; ++i) list.add("r", "S1", texts.back().c_str(), 0, int(r.size()), 1, false);
        }
        builder.reset(new ReadSequenceKmerGraphBuilder(factory, list, k, false, false, 0, 1, false));
        graph.reset(builder->buildGraph(ids, 0));
    }
    std::string kmer(SeqKmerGraph::Vertex v) const { return std::string(graph->kmerBases(v), graph->kmerLength(v)); }
    SeqKmerGraph::Vertex find(const std::string& k) const
    {
        for (auto v : graph->vertexList())
            if (kmer(v) == k) return v;
        return SeqKmerGraph::null_vertex();
    }
    bool hasEdge(const std::string& a, const std::string& b) const
    {
        for (const auto& e : graph->edgeList())
            if (kmer(graph->source(e)) == a && kmer(graph->target(e)) == b) return true;
        return false;
    }

    KMerFactory factory;
    IdFactory ids;
    std::deque<std::string> texts;
    ReadSequenceList list;
    std::unique_ptr<ReadSequenceKmerGraphBuilder> builder;
    std::unique_ptr<SeqKmerGraph> graph;
};

std::string withBase(std::string s, size_t at, char b)
{
    s[at] = b;
    return s;
}

TEST(DanglingTails, MismatchNearTheReadEndIsLedBackIntoTheReference)
{
    // Read = ref[5, 30) with ref[27] changed: its last k-mers dangle.
    const std::string read = withBase(kRef.substr(5, 25), 22, 'A');
    ASSERT_NE(kRef[27], 'A');
    Threaded t({read}, 3);
    ASSERT_TRUE(t.graph);
    SeqKmerGraphDanglingChainMerger merger(-1, t.factory, *t.graph);
    const size_t edges = t.graph->num_edges();
    merger.recoverDanglingTails(2, 2);
    EXPECT_EQ(t.graph->num_edges(), edges + 1);
    // From the k-mer that ends in the changed base to the reference k-mer
    // after it.
    EXPECT_TRUE(t.hasEdge(read.substr(18, 5), kRef.substr(24, 5)));

    // With weak support the chain is cut at its first edge: nothing merged.
    Threaded weak({read}, 1);
    SeqKmerGraphDanglingChainMerger weakMerger(-1, weak.factory, *weak.graph);
    const size_t weakEdges = weak.graph->num_edges();
    weakMerger.recoverDanglingTails(2, 2);
    EXPECT_EQ(weak.graph->num_edges(), weakEdges);

    // A chain no longer than minBranchLength stays.
    Threaded shortChain({read}, 3);
    SeqKmerGraphDanglingChainMerger shortMerger(-1, shortChain.factory, *shortChain.graph);
    const size_t shortEdges = shortChain.graph->num_edges();
    shortMerger.recoverDanglingTails(2, 4);
    EXPECT_EQ(shortChain.graph->num_edges(), shortEdges);
}

TEST(DanglingTails, MergeStopsAtTheEndOfTheReferencePath)
{
    Threaded t({}, 0);
    SeqKmerGraphDanglingChainMerger merger(-1, t.factory, *t.graph);
    SeqKmerGraphDanglingChainMerger::DanglingChainMergeHelper chain;
    auto v = [&](int at) { return t.find(kRef.substr(size_t(at), 5)); };
    chain.refPath = {v(0), v(1), v(2)};
    chain.refBases = "TTG";
    chain.branchPath = {v(10)};
    chain.branchBases = "G";
    // A leading deletion covering the whole reference path but its last
    // base: the join would be one past the path's end.
    chain.cigar = Cigar::fromString("2D1M");
    const size_t edges = t.graph->num_edges();
    EXPECT_EQ(merger.mergeDanglingTail(chain), 0);
    EXPECT_EQ(t.graph->num_edges(), edges);

    chain.branchPath = {v(10), v(11)};
    chain.branchBases = "TG";
    chain.cigar = Cigar::fromString("1D2M");
    EXPECT_EQ(merger.mergeDanglingTail(chain), 1);
    EXPECT_TRUE(t.hasEdge(kRef.substr(10, 5), kRef.substr(2, 5)));
    EXPECT_EQ(merger.mergeDanglingTail(chain), 1); // present already: unchanged
    EXPECT_EQ(t.graph->num_edges(), edges + 1);
}

TEST(DanglingHeads, MismatchNearTheReadStartIsFedFromTheReference)
{
    // Read = ref[3, 30) with ref[7] changed: its first five k-mers dangle.
    const std::string read = withBase(kRef.substr(3, 27), 4, 'A');
    Threaded t({read}, 3);
    SeqKmerGraphDanglingChainMerger merger(-1, t.factory, *t.graph);
    const size_t edges = t.graph->num_edges();
    merger.recoverDanglingHeads(2, 4);
    EXPECT_EQ(t.graph->num_edges(), edges + 1);
    EXPECT_TRUE(t.hasEdge(kRef.substr(2, 5), read.substr(0, 5)));
}

TEST(DanglingHeads, ShortHeadIsExtendedAlongTheReference)
{
    // Read = ref[10, 35) with its first base changed: one dangling k-mer.
    const std::string read = withBase(kRef.substr(10, 25), 0, 'A');
    ASSERT_NE(kRef[10], 'A');
    Threaded t({read}, 3);
    const auto src = t.find(read.substr(0, 5));
    ASSERT_NE(src, SeqKmerGraph::null_vertex());
    SeqKmerGraphDanglingChainMerger merger(-1, t.factory, *t.graph);
    const size_t vertices = t.graph->num_vertices();
    const int nextId = t.ids.counter;
    merger.recoverDanglingHeads(2, 1);
    // The old source stays without edges; five new vertices lead from
    // ref[5, 10) to the changed base.
    EXPECT_EQ(t.graph->in_degree(src) + t.graph->out_degree(src), 0u);
    EXPECT_EQ(t.graph->num_vertices(), vertices + 5);
    EXPECT_EQ(t.ids.counter, nextId + 5);
    const std::string changed = kRef.substr(5, 5) + read.substr(0, 5);
    for (int i = 1; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(t.hasEdge(changed.substr(size_t(i), 5), changed.substr(size_t(i) + 1, 5)));
    }
    EXPECT_TRUE(t.hasEdge(kRef.substr(5, 5), changed.substr(1, 5)));
    // The new edges carry the old edge's multiplicity with a support of 1.
    const auto top = t.find(changed.substr(1, 5));
    ASSERT_NE(top, SeqKmerGraph::null_vertex());
    const auto& d = t.graph->edgeData(t.graph->outEdge(top, 0));
    EXPECT_EQ(d.multiplicity, 3);
    EXPECT_EQ(d.sampleSupport(), 1);
}

TEST(DanglingHeads, AllowedMismatchesFollowTheAlignmentLength)
{
    // maxHeadMismatches -1 allows max(1, L / k) differences in the first M
    // element (L long) at k = 10.
    struct Case {
        int length;
        std::vector<int> differences;
        int merged;
    } cases[] = {
        {30, {2, 5, 8}, 1}, {30, {2, 5, 8, 11}, 0}, {5, {3}, 1}, {5, {1, 3}, 0}, {30, {}, 0}, // no difference
        {30, {0}, 0}, // only at the first position
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.differences.size()));
        graphtest::KmerGraph kg(10);
        SeqKmerGraphDanglingChainMerger::DanglingChainMergeHelper chain;
        chain.refBases = std::string(size_t(c.length), 'A');
        chain.branchBases = chain.refBases;
        for (int at : c.differences) chain.branchBases[size_t(at)] = 'C';
        chain.cigar = Cigar::fromString(std::to_string(c.length) + "M");
        for (int i = 0; i <= c.length; ++i) chain.refPath.push_back(kg.v("r" + std::to_string(i)));
        for (int i = 0; i <= c.length; ++i) chain.branchPath.push_back(kg.v("b" + std::to_string(i)));
        SeqKmerGraphDanglingChainMerger m(-1, kg.factory, *kg.g);
        EXPECT_EQ(m.mergeDanglingHead(chain), c.merged);
        if (c.merged) {
            const std::string d = std::to_string(c.differences.back());
            EXPECT_TRUE(kg.hasEdge("r" + std::to_string(c.differences.back() + 1), "b" + d));
        }
    }
}

} // namespace
