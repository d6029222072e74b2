// Simplification of a sequence graph before its paths are read out.
//
// collapseLinearChains joins each unbranched run of vertices (of one
// reference flag) into one vertex.  simplifyGraph repeats iterations of four
// rewrites, each applied at single vertices until it no longer applies, then
// a chain collapse:
// - diamonds: branches leaving one vertex and meeting at one vertex hand
//   their shared leading and trailing bases to one vertex before and one
//   after the branches;
// - tails: branches leaving one vertex without successors share their
//   common bases when at least 10 are common;
// - common-suffix split: the predecessors of a vertex hand their shared
//   trailing bases to one suffix vertex each;
// - common-suffix merge: identical predecessors leading only to a vertex are
//   merged with it.
// New vertices take their ids from the graph's IdFactory in a fixed order,
// so equal graphs simplify to equal graphs with equal ids.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/seq_base_graph.h"
#include "base/error.h"

// Raised when simplification keeps changing the graph for 101 iterations.
// Its message: "Infinite loop detected in simplification routines for kmer
// graph " and the k-mer size.
class SimplificationLoopError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

namespace GRAPH {

// Common leading and trailing bases of parallel vertices, and their
// replacement by a prefix vertex, the differing middles and a suffix vertex.
class SplitSharedSequence {
public:
    typedef SeqStringGraph::Vertex Vertex;

    // At least 2 vertices; computes prefix and suffix (never overlapping in
    // the shortest sequence).
    SplitSharedSequence(SeqStringGraph& graph, std::vector<Vertex>& toSplits);
    virtual ~SplitSharedSequence();
    SplitSharedSequence(const SplitSharedSequence&) = delete;
    SplitSharedSequence& operator=(const SplitSharedSequence&) = delete;

    // Builds the scratch graph: prefix vertex, suffix vertex, then a middle
    // vertex per split vertex with bases left between prefix and suffix (ids
    // taken in that order).
    void split();
    // Replaces toSplits in the graph by the scratch graph's content, entered
    // from top and leaving towards bottom (either may be null).
    void update(Vertex top, Vertex bottom);

    SeqStringGraph& graph;
    std::string prefix;
    std::string suffix;
    Vertex prefixVertex = nullptr; // in splitGraph
    Vertex suffixVertex = nullptr;
    std::vector<Vertex>& toSplits;
    std::unique_ptr<SeqStringGraph> splitGraph;
    std::list<Vertex> middleVertices;

private:
    void commonPrefixAndSuffix();
};

class SplitCommonSuffix {
public:
    // Splits the bases shared at the end of v's predecessors into one suffix
    // vertex per predecessor; true when the graph changed.
    static bool split(SeqStringGraph& graph, SeqStringGraph::Vertex v);
};

// One attempt at top; true when the graph changed.
bool mergeDiamonds(SeqStringGraph& graph, SeqStringGraph::Vertex top);
bool mergeTails(SeqStringGraph& graph, SeqStringGraph::Vertex top);
bool canMergeCommonSuffix(const SeqStringGraph& graph, SeqStringGraph::Vertex v);
bool mergeCommonSuffix(SeqStringGraph& graph, SeqStringGraph::Vertex v);

// A new vertex appended to graph: the bases, mark 0, not reference, the next
// id of the graph's IdFactory.
SeqStringGraph::Vertex newSeqVertex(SeqStringGraph& graph, const std::string& bases);

} // namespace GRAPH

// Iterates simplifyGraphOnce until an iteration changes nothing, two
// iterations from the seventh on leave equal graphs, or maxIterations ran;
// after 101 changing iterations throws SimplificationLoopError (with debug,
// first logs a warning and writes the graph to dumpPrefix + "debugMeMark.dot").
void simplifyGraph(bool debug, SeqStringGraph& graph, const std::string& dumpPrefix, int maxIterations);
// One iteration; true when the graph changed.  Without debug it stops at the
// first step that changed the graph; with debug it runs every step and dumps
// the graph after each to standard error.
bool simplifyGraphOnce(SeqStringGraph& graph, int iteration, const std::string& dumpPrefix, bool debug);
bool collapseLinearChains(SeqStringGraph& graph);
bool collapseChain(SeqStringGraph& graph, const std::vector<SeqStringGraph::Vertex>& chain);
// With toStderr: the name, a newline, then the graph as a dot document.
void dumpSimplifyStep(SeqStringGraph& graph, const std::string& name, bool toStderr);
