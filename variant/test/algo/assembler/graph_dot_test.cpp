/*
 * Checks that the assembler's DOT export writes exact golden text for an empty graph, a
 * four-vertex bubble sequence graph and a small k-mer graph, and that Graphviz parses that text.
 * The bubble builder and the hand-made k-mer graph feed dotText, writeDot and writeThreadingDot.
 * The second test also drives dumpGraph through a local Assembler struct, checking both the file
 * output and the standard-error output.
 */
#include "algo/assembler/graph_dot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "graph_test_util.h"
#include "support/test_util.h"

namespace {

using GRAPH::SimpleEdge;

// Passed to dumpGraph; the test flips graphDebug and debugLevel to choose between writing a file
// and printing to standard error.
struct Assembler {
    bool graphDebug = false;
    int debugLevel = 0;
    int pruneFactor = 2;
};

// Each vertex takes the next id from the graph's own factory, so ids follow creation order and
// show up as the number in the SV_<id>_<seq> node names.
SeqStringGraph::Vertex addSeq(SeqStringGraph& g, const std::string& seq, char mark = 0)
{
    GRAPH::SeqStringVertex d;
    d.sequence = seq;
    d.mark = mark;
    d.id = g.idFactory.nextId();
    return g.addVertex(d);
}

// A bubble: ref edges ACG -> T -> A, and a read edge ACG -> C -> A.
std::unique_ptr<SeqStringGraph> bubble(IdFactory& ids)
{
    std::unique_ptr<SeqStringGraph> g(new SeqStringGraph(3, ids));
    // Creation order gives ids a=0, t=1, c=2, z=3, so the nodes are named SV_0_ACG to SV_3_A; c's
    // mark '+' shows up in its label as "C+".
    auto a = addSeq(*g, "ACG"), t = addSeq(*g, "T"), c = addSeq(*g, "C", '+'), z = addSeq(*g, "A");
    g->addEdge(a, t, SimpleEdge(1, true));
    g->addEdge(t, z, SimpleEdge(3, true));
    g->addEdge(a, c, SimpleEdge(0, false));
    g->addEdge(c, z, SimpleEdge(1, false));
    return g;
}

// Every ref edge is written twice, once with its label and style and once more in red, so four
// edges give six edge lines.
const char* kBubbleDot = "digraph assemblyGraphs {\n"
                         "\tSV_0_ACG -> SV_1_T [style=dotted,color=grey,label=\"1\"];\n"
                         "\tSV_0_ACG -> SV_1_T [color=red];\n"
                         "\tSV_1_T -> SV_3_A [label=\"3\"];\n"
                         "\tSV_1_T -> SV_3_A [color=red];\n"
                         "\tSV_0_ACG -> SV_2_C [label=\"0\"];\n"
                         "\tSV_2_C -> SV_3_A [style=dotted,color=grey,label=\"1\"];\n"
                         "\tSV_0_ACG [label=\"ACG\",shape=box]\n"
                         "\tSV_1_T [label=\"T\",shape=box]\n"
                         "\tSV_2_C [label=\"C+\",shape=box]\n"
                         "\tSV_3_A [label=\"A\",shape=box]\n"
                         "}\n";

// Edge labels read multiplicity/support, which is "4/4" because KmerGraph::e sets both to mult;
// the isolated TTT still gets a node line.
const char* kKmerDot = "digraph assemblyGraphs {\n"
                       "\tMV_0_ACG -> MV_1_CGT [label=\"4/4\"];\n"
                       "\tMV_0_ACG -> MV_1_CGT [color=red];\n"
                       "\tMV_1_CGT -> MV_2_GTA [label=\"1/1\"];\n"
                       "\tMV_0_ACG [label=\"ACG\",shape=box]\n"
                       "\tMV_1_CGT [label=\"T+\",shape=box]\n"
                       "\tMV_2_GTA [label=\"A\",shape=box]\n"
                       "\tMV_3_TTT [label=\"TTT\",shape=box]\n"
                       "}\n";

TEST(GraphDotTest, GoldenText)
{
    IdFactory ids;
    SeqStringGraph empty(3, ids);
    std::ostringstream os;
    // writeDot returns the stream it was given; with the last flag false, dotText of an empty
    // graph has no digraph wrapper and comes out empty.
    EXPECT_EQ(&GRAPH::writeDot(empty, os, 2, true), &os);
    EXPECT_EQ(os.str(), "digraph assemblyGraphs {\n}\n");
    EXPECT_EQ(GRAPH::dotText(empty, 2, false), "");

    auto g = bubble(ids);
    EXPECT_EQ(GRAPH::dotText(*g, 2, true), kBubbleDot);
    // Without a prune factor nothing is dotted.
    EXPECT_EQ(GRAPH::dotText(*g, 0, false).find("dotted"), std::string::npos);

    graphtest::KmerGraph kg(3);
    kg.e("ACG", "CGT", 4, true);
    kg.e("CGT", "GTA", 1);
    kg.v("TTT");
    kg.g->vertexData(kg.v("CGT")).mark = '+';
    std::ostringstream ks;
    GRAPH::writeThreadingDot(*kg.g, ks);
    EXPECT_EQ(ks.str(), kKmerDot);
}

TEST(GraphDotTest, GraphvizReadsWhatWeWrite)
{
    if (!testutil::haveTool("dot")) GTEST_SKIP() << "Graphviz dot is not installed";
    testutil::TempDir tmp("rv_dot");
    IdFactory ids;
    auto g = bubble(ids);
    Assembler asmb;
    asmb.graphDebug = true;
    const std::string seqFile = tmp / "bubble.dot";
    GRAPH::dumpGraph(asmb, *g, seqFile.c_str());
    EXPECT_EQ(testutil::slurp(seqFile), kBubbleDot);
    const std::string kmerFile = tmp / "kmer.dot";
    testutil::writeFile(kmerFile, kKmerDot);
    // The plain layout gives one line per node and per edge, so counting first words gives 4 nodes
    // for each file; the red duplicates count as well, giving 6 edges for the bubble and 3 for the
    // k-mer graph.
    for (const std::string& f : {seqFile, kmerFile}) {
        // Graphviz parses the text; the plain layout lists every node and edge.
        const std::string plain = testutil::output("dot -Tplain " + f);
        int nodes = 0, edges = 0;
        std::istringstream in(plain);
        std::string word, line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            l >> word;
            nodes += word == "node";
            edges += word == "edge";
        }
        EXPECT_EQ(nodes, 4) << f;
        EXPECT_EQ(edges, f == seqFile ? 6 : 3) << f;
    }
    // Not asked for: no file; debug level 4 writes to standard error.
    asmb.graphDebug = false;
    asmb.debugLevel = 4;
    // dumpGraph prints "C <path>" and then the same DOT text as the file would hold.
    testing::internal::CaptureStderr();
    GRAPH::dumpGraph(asmb, *g, (tmp / "none.dot").c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(testutil::fileExists(tmp / "none.dot"));
    EXPECT_EQ(err, "C " + (tmp / "none.dot") + "\n" + kBubbleDot);
}

} // namespace
