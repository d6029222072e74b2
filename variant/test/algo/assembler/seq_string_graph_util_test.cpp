/*
 * Tests the sequence-graph simplification steps on small hand-built graphs: the diamond merge, the
 * tail merge, the common-suffix split and merge, the linear chain collapse, and the simplifyGraph
 * driver with its iteration guard. Each test adds named vertices and weighted edges, some flagged
 * as reference, then runs one step. It then compares the printed vertex list (bases#id) and edge
 * list (from>to:weight, R marking reference) with expected strings. The id counter shows how many
 * fresh ids a step took, including when it refuses.
 */
#include "algo/assembler/seq_string_graph_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_test_util.h"
#include "support/test_util.h"

namespace {

using graphtest::SeqGraph;

// top -> each middle -> bottom with the given in/out multiplicities.
SeqGraph diamond(const std::vector<std::string>& middles, const std::vector<std::pair<int, int>>& mult)
{
    // Vertices get ids in the order they are added: top is 0, the middles 1..n and bottom n+1. A
    // two-middle diamond therefore leaves the counter at 4.
    SeqGraph s;
    s.add("top", "GG");
    for (size_t i = 0; i < middles.size(); ++i) s.add("m" + std::to_string(i), middles[i]);
    s.add("bottom", "CC");
    // mult must hold at least one pair per middle: first is the weight into middle i, second the
    // weight out of it.
    for (size_t i = 0; i < middles.size(); ++i) {
        s.e("top", "m" + std::to_string(i), mult[i].first);
        s.e("m" + std::to_string(i), "bottom", mult[i].second);
    }
    return s;
}

TEST(MergeDiamonds, SharedBasesMoveToPrefixAndSuffixVertices)
{
    SeqGraph s = diamond({"ACGTTA", "ACGCTA"}, {{3, 3}, {2, 2}});
    // ACGTTA and ACGCTA share the prefix ACG and the suffix TA, leaving the middles T and C. Their
    // own edges keep weights 3 and 2, while the new edges to top and bottom get weight 1.
    ASSERT_TRUE(GRAPH::mergeDiamonds(*s.g, s.v("top")));
    EXPECT_EQ(s.vertices(), "GG#0 CC#3 T#6 C#7 ACG#4 TA#5");
    EXPECT_EQ(s.edges(), "GG>ACG:1 TA>CC:1 ACG>T:3 ACG>C:2 T>TA:3 C>TA:2");
    EXPECT_EQ(s.ids.counter, 8); // prefix, suffix and two middles
}

TEST(MergeDiamonds, NothingSharedLeavesTheGraphButUsesTwoIds)
{
    SeqGraph s = diamond({"ACT", "GTA"}, {{1, 1}, {1, 1}});
    const std::string before = s.edges();
    // ACT and GTA share neither a first nor a last base, so the merge is refused, yet the counter
    // still moves from 4 to 6.
    EXPECT_FALSE(GRAPH::mergeDiamonds(*s.g, s.v("top")));
    EXPECT_EQ(s.edges(), before);
    EXPECT_EQ(s.ids.counter, 6);
}

TEST(MergeDiamonds, MiddleThatIsAllPrefixBecomesADirectEdge)
{
    // AC is the whole of m0 and the prefix of ACGC, so m0 turns into the edge AC>CC. Its weight 5
    // equals m0's in-weight 2 plus out-weight 3, and ACGC keeps the remainder GC.
    SeqGraph s = diamond({"AC", "ACGC"}, {{2, 3}, {1, 1}});
    ASSERT_TRUE(GRAPH::mergeDiamonds(*s.g, s.v("top")));
    EXPECT_EQ(s.edges(), "GG>AC:1 AC>CC:5 AC>GC:1 GC>CC:1");
    EXPECT_EQ(s.ids.counter, 7);
}

TEST(MergeDiamonds, PreconditionsRefuse)
{
    // A middle with a second in-edge; a middle leading elsewhere.
    SeqGraph a = diamond({"ACGT", "ACCT"}, {{1, 1}, {1, 1}});
    a.add("other", "T");
    a.e("other", "m0", 1);
    EXPECT_FALSE(GRAPH::mergeDiamonds(*a.g, a.v("top")));
    SeqGraph b = diamond({"ACGT", "ACCT"}, {{1, 1}, {1, 1}});
    b.add("elsewhere", "T");
    b.e("m1", "elsewhere", 1);
    EXPECT_FALSE(GRAPH::mergeDiamonds(*b.g, b.v("top")));
    // Each graph holds five vertices with ids 0..4, so a counter of 5 shows that neither refusal
    // took an id.
    EXPECT_EQ(a.ids.counter, 5);
    EXPECT_EQ(b.ids.counter, 5);
}

TEST(MergeTails, TenSharedBasesAreNeeded)
{
    struct Case {
        std::string t1, t2;
        bool merged;
        std::string edges;
    } cases[] = {
        {"ACGTACGTAC", "ACGTACGTAG", false, ""}, // 9 shared at the start, none at the end
        {"ACGTACGTACC", "ACGTACGTACG", true, "GG>ACGTACGTAC:1 ACGTACGTAC>C:1 ACGTACGTAC>G:1 C>:0 G>:0"},
        {"TTGCAGCAGCAG", "AGCAGCAGCAG", true, "GG>TT:1 GG>A:1 TT>GCAGCAGCAG:0 A>GCAGCAGCAG:0"},
    };
    // A merge needs ten shared bases at the start (ACGTACGTAC in the second case) or at the end
    // (GCAGCAGCAG in the third); nine are not enough.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t1 + " " + c.t2);
        SeqGraph s;
        s.add("top", "GG");
        s.add("a", c.t1);
        s.add("b", c.t2);
        s.e("top", "a", 1);
        s.e("top", "b", 1);
        const std::string before = s.edges();
        EXPECT_EQ(GRAPH::mergeTails(*s.g, s.v("top")), c.merged);
        EXPECT_EQ(s.edges(), c.merged ? c.edges : before);
        // Top, a and b hold ids 0..2, so a refused merge took none.
        if (!c.merged) {
            EXPECT_EQ(s.ids.counter, 3);
        }
    }
}

TEST(SplitCommonSuffix, PredecessorsGetTheirOwnSuffixVertex)
{
    SeqGraph s;
    s.add("x", "T");
    s.add("y", "G");
    s.add("p", "AACT");
    s.add("q", "GGCT");
    s.add("v", "A");
    s.e("x", "p", 2, true);
    s.e("y", "q", 3);
    s.e("p", "v", 4, true);
    s.e("q", "v", 5);
    // p and q share the suffix CT, and each gets its own CT vertex (ids 6 and 8) behind AA or GG.
    // The reference flag follows the x>p>v path. New inner edges weigh 1, and the outer ones keep
    // 2, 3, 4 and 5.
    ASSERT_TRUE(GRAPH::SplitCommonSuffix::split(*s.g, s.v("v")));
    EXPECT_EQ(s.vertices(), "T#0 G#1 A#4 CT#6 AA#7 CT#8 GG#9");
    EXPECT_EQ(s.edges(), "AA>CT:1R CT>A:4R T>AA:2R GG>CT:1 CT>A:5 G>GG:3");
}

TEST(SplitCommonSuffix, Refusals)
{
    struct Case {
        const char* what;
        std::string p, q;
        bool refSourceIsP;
        int idsUsed;
    } cases[] = {
        {"no common suffix", "AAC", "GGT", false, 1},
        {"all equal to the suffix", "CT", "CT", false, 1},
        {"reference source is the whole suffix", "CT", "GCT", true, 1},
    };
    // Every refused case still takes exactly one id; in the third case p has no in-edge and starts
    // the reference path p>v>w.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeqGraph s;
        s.add("x", "T");
        s.add("p", c.p);
        s.add("q", c.q);
        s.add("v", "A");
        s.add("w", "C");
        if (c.refSourceIsP) {
            s.e("p", "v", 1, true);
            s.e("v", "w", 1, true);
        } else {
            s.e("x", "p", 1);
            s.e("p", "v", 1);
        }
        s.e("x", "q", 1);
        s.e("q", "v", 1);
        const int before = s.ids.counter;
        EXPECT_FALSE(GRAPH::SplitCommonSuffix::split(*s.g, s.v("v")));
        EXPECT_EQ(s.ids.counter - before, c.idsUsed);
    }
    // A single in-edge, or a predecessor that is also a successor: no id.
    SeqGraph s;
    s.add("p", "ACT");
    s.add("q", "GCT");
    s.add("v", "A");
    s.e("p", "v", 1);
    EXPECT_FALSE(GRAPH::SplitCommonSuffix::split(*s.g, s.v("v")));
    s.e("q", "v", 1);
    s.e("v", "q", 1);
    EXPECT_FALSE(GRAPH::SplitCommonSuffix::split(*s.g, s.v("v")));
    // The three vertices hold ids 0..2, so neither refusal took an id.
    EXPECT_EQ(s.ids.counter, 3);
}

TEST(MergeCommonSuffix, IdenticalPredecessorsJoinTheVertex)
{
    SeqGraph s;
    s.add("x", "T");
    s.add("p", "AC");
    s.add("q", "AC");
    s.add("v", "GT");
    s.add("z", "A");
    s.e("x", "p", 2);
    s.e("x", "q", 3);
    s.e("p", "v", 1);
    s.e("q", "v", 1);
    s.e("v", "z", 4, true);
    // p and q are both AC with v as their only successor, so they fold into v as ACGT. x's edges
    // of weights 2 and 3 into them become one edge of weight 5.
    ASSERT_TRUE(GRAPH::mergeCommonSuffix(*s.g, s.v("v")));
    EXPECT_EQ(s.vertices(), "T#0 A#4 ACGT#5");
    EXPECT_EQ(s.edges(), "T>ACGT:5 ACGT>A:4R");

    // A predecessor without in-edges, or with a second successor: refused.
    SeqGraph t;
    t.add("x", "T");
    t.add("p", "AC");
    t.add("q", "AC");
    t.add("v", "GT");
    t.e("x", "p", 1);
    t.e("p", "v", 1);
    t.e("q", "v", 1);
    // Refused because q has no in-edge.
    EXPECT_FALSE(GRAPH::mergeCommonSuffix(*t.g, t.v("v")));
    t.e("x", "q", 1);
    t.e("q", "x", 1);
    // Refused because q now has x as a second successor.
    EXPECT_FALSE(GRAPH::mergeCommonSuffix(*t.g, t.v("v")));
}

TEST(CollapseLinearChains, JoinsRunsOfOneReferenceFlag)
{
    // X -> A -> B -> C -> Y, X also -> Y: one vertex ABC, one id.
    SeqGraph s;
    s.add("X", "G");
    s.add("A", "A");
    s.add("B", "C");
    s.add("C", "T");
    s.add("Y", "G");
    s.e("X", "A", 2, true);
    s.e("A", "B", 7);
    s.e("B", "C", 7);
    s.e("C", "Y", 3);
    s.e("X", "Y", 1);
    // The reference edge X>A marks A as a reference vertex; cleared, the
    // run A..C is one of non-reference vertices.
    s.g->vertexData(s.v("A")).isRef = false;
    // A, B and C become ACT (id 5), with X's reference in-edge of weight 2 and the out-edge of
    // weight 3 to Y; the inner weight 7 is gone.
    EXPECT_TRUE(collapseLinearChains(*s.g));
    EXPECT_EQ(s.vertices(), "G#0 G#4 ACT#5");
    EXPECT_EQ(s.edges(), "G>G:1 ACT>G:3 G>ACT:2R");

    // A reference vertex followed by non-reference ones: nothing.
    SeqGraph r;
    r.add("A", "A");
    r.add("B", "C");
    r.add("C", "T");
    r.e("A", "B", 1);
    r.e("B", "C", 1);
    r.g->vertexData(r.v("A")).isRef = true;
    EXPECT_FALSE(collapseLinearChains(*r.g));

    // A closed cycle has no start; a self-loop stays alone.
    SeqGraph c;
    c.add("A", "A");
    c.add("B", "C");
    c.e("A", "B", 1);
    c.e("B", "A", 1);
    c.add("L", "G");
    c.e("L", "L", 1);
    EXPECT_FALSE(collapseLinearChains(*c.g));
    // Nothing was removed: all three vertices remain.
    EXPECT_EQ(c.g->num_vertices(), 3u);
}

TEST(SimplifyGraph, RunsToAFixedPointAndStopsOnIterationLimits)
{
    // A bubble whose branches share bases, between reference ends.
    auto build = [](SeqGraph& s) {
        s.add("src", "ACGTTGCA");
        s.add("a", "TTACGAT");
        s.add("b", "TTACCAT");
        s.add("snk", "GGCATTA");
        s.e("src", "a", 5, true);
        s.e("a", "snk", 5, true);
        s.e("src", "b", 4);
        s.e("b", "snk", 4);
    };
    SeqGraph s;
    build(s);
    simplifyGraph(false, *s.g, "x", 1000);
    // Only the differing bases G and C remain between the source joined with TTAC and the sink
    // joined with AT, carrying weights 5 (reference) and 4.
    EXPECT_EQ(s.edges(), "G>ATGGCATTA:5R C>ATGGCATTA:4 ACGTTGCATTAC>G:5R ACGTTGCATTAC>C:4");

    SeqGraph none;
    build(none);
    simplifyGraph(false, *none.g, "x", 0); // only the chain collapse
    // No vertex was joined: src, a, b and snk all remain.
    EXPECT_EQ(none.g->num_vertices(), 4u);
}

TEST(SimplifyGraph, DebugDumpsEveryStepOfAnIteration)
{
    SeqGraph s = diamond({"ACGTTA", "ACGCTA"}, {{3, 3}, {2, 2}});
    testing::internal::CaptureStderr();
    // With debug on, each step's graph goes to standard error under the prefix, the iteration
    // number and the step number.
    EXPECT_TRUE(simplifyGraphOnce(*s.g, 0, "sequenceGraph.25.1_", true));
    const std::string err = testing::internal::GetCapturedStderr();
    size_t at = 0;
    for (const char* name :
         {"sequenceGraph.25.1_simplifyGraph.0.1.dot\ndigraph assemblyGraphs {",
          "sequenceGraph.25.1_simplifyGraph.0.2.diamonds.dot\n", "sequenceGraph.25.1_simplifyGraph.0.2.tails.dot\n",
          "sequenceGraph.25.1_simplifyGraph.0.3.split_suffix.dot\n",
          "sequenceGraph.25.1_simplifyGraph.0.4.merge_suffix.dot\n"}) {
        // Each name is searched from where the previous one was found, so the dumps must appear in
        // this order.
        at = err.find(name, at);
        ASSERT_NE(at, std::string::npos) << name << "\n" << err;
    }
    // Later steps ran after the diamond merge: the chain collapse joined
    // the top with the prefix.
    EXPECT_NE(s.vertices().find("GGACG"), std::string::npos) << s.vertices();

    SeqGraph quiet = diamond({"ACGTTA", "ACGCTA"}, {{3, 3}, {2, 2}});
    // Without debug the call still reports a change, but top and prefix stay apart.
    EXPECT_TRUE(simplifyGraphOnce(*quiet.g, 0, "p", false));
    EXPECT_EQ(quiet.vertices().find("GGACG"), std::string::npos) << quiet.vertices();
}

// Predecessors CC and C of a vertex C: the suffix split makes C -> C -> v
// and C -> v, the chain collapse makes CC -> v again, with new ids every
// time, so the graph never settles.
void buildRestlessGraph(SeqGraph& s)
{
    s.add("x", "CC");
    s.add("y", "C");
    s.add("v", "C");
    s.e("x", "v", 1);
    s.e("y", "v", 1);
}

TEST(SimplifyGraph, IterationGuardRaisesAnError)
{
    // The 25 given here is the number the error message reports for the kmer graph.
    SeqGraph quiet(25);
    buildRestlessGraph(quiet);
    testutil::TempDir tmp;
    const std::string prefix = tmp.file("g.");
    testing::internal::CaptureStderr();
    try {
        simplifyGraph(false, *quiet.g, prefix, 1000);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Infinite loop detected in simplification routines for kmer graph 25");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(testutil::fileExists(prefix + "debugMeMark.dot"));

    // A limit of 101 iterations ends normally.
    SeqGraph limited(25);
    buildRestlessGraph(limited);
    EXPECT_NO_THROW(simplifyGraph(false, *limited.g, prefix, 101));

    SeqGraph loud(7);
    buildRestlessGraph(loud);
    testing::internal::CaptureStderr();
    EXPECT_THROW(simplifyGraph(true, *loud.g, prefix, 1000), SimplificationLoopError);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find("WARN :Infinite loop detected in simpliciation routines.  Writing current graph to debugMeMark.dot"),
        std::string::npos);
    // rfind at position 0 checks that the dump starts with the graph header.
    EXPECT_EQ(testutil::slurp(prefix + "debugMeMark.dot").rfind("digraph assemblyGraphs {", 0), 0u);
}

} // namespace
