// Clean-up of the assembly graphs after read threading: keeping only what
// lies between the reference source and sink, cutting non-reference growth
// beyond the reference ends, and chain pruning by per-sample support.
#pragma once

#include <vector>

#include "algo/assembler/seq_base_graph.h"

namespace GRAPH {

template <class V, class E>
struct SeqBaseGraphUtil {
    // Removes every vertex that is not on some path from the reference
    // source to the reference sink; both must exist.
    static void removePathsNotConnectedToRef(SeqBaseGraph<V, E>& graph);
    // The digamma function, x > 0.
    static double digamma(double x);
};

// Colours 4 exactly the vertices reachable from start against the edges'
// direction, or in both directions with followOutEdges; the others 0.
template <class V, class E>
void markReachable(SeqBaseGraph<V, E>& graph, typename SeqBaseGraph<V, E>::Vertex start, bool followOutEdges);

// Removes the non-reference edges upstream of the reference source and
// downstream of the reference sink (the walk stops at reference edges), then
// the vertices left without edges.
void removeNonRefEdgesBeyondRefEnds(SeqStringGraph& graph);

// A maximal run of edges through vertices that neither branch nor merge.
struct Chain {
    std::vector<SeqKmerGraph::Edge> edges; // in path order, never empty
    SeqKmerGraph::Vertex lastVertex;       // target of the last edge
};

// The chains starting at vertices without in-edges and at the ends of
// chains found so far, breadth first; a chain that returns to its first
// vertex ends there.  Appended to out.
void collectChains(SeqKmerGraph& graph, std::vector<Chain>& out);
// Removes every chain whose edges all have sampleSupport below pruneFactor
// and none is a reference edge, then the vertices left without edges.
void pruneLowWeightChains(SeqKmerGraph& graph, int pruneFactor);
// Colours 4 the edges of every chain (walked from branching, merging, source
// and reference-source vertices) that has an edge with sampleSupport of at
// least pruneFactor or a reference edge; changes nothing else.
void markSupportedChains(SeqKmerGraph& graph, int pruneFactor);

extern template struct SeqBaseGraphUtil<SeqStringVertex, SimpleEdge>;
extern template struct SeqBaseGraphUtil<MultiSampleKmerVertex, MultiSampleEdge>;

} // namespace GRAPH
