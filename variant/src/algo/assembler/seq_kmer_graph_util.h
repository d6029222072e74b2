// Recovery of dangling ends in a k-mer graph.  A read whose end differs
// from the reference leaves a chain that ends without out-edges (a dangling
// tail); one whose start differs leaves a chain that starts without in-edges
// (a dangling head).  Each such chain is aligned against the reference path
// it runs beside and, when the alignment is simple, joined back to that path
// by one new edge, so that its evidence lies on some reference-to-reference
// path.  The walks rely on the graph being acyclic.
#pragma once

#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/assembler/seq_base_graph.h"

namespace GRAPH {

class SeqKmerGraphDanglingChainMerger {
public:
    typedef SeqKmerGraph::Vertex Vertex;
    typedef SeqKmerGraph::Edge Edge;

    // One dangling chain and the reference path beside it, both starting at
    // the vertex where the chain meets the graph and running outwards (for a
    // head, upwards: the bases read backwards from the junction).
    struct DanglingChainMergeHelper {
        std::vector<Vertex> branchPath;
        std::vector<Vertex> refPath;
        std::string branchBases;
        std::string refBases;
        Cigar cigar; // branchBases (alt) against refBases
    };

    // maxHeadMismatches of 0 or less: max(1, L / k) differences allowed in a
    // head alignment whose first M element is L long.  Head extension
    // registers new k-mers in factory, which must outlive the graph.
    SeqKmerGraphDanglingChainMerger(int maxHeadMismatches, KMerFactory& factory, SeqKmerGraph& graph)
        : maxHeadMismatches(maxHeadMismatches), factory(factory), graph(graph)
    {}

    void recoverDanglingTails(int pruneFactor, int minBranchLength);
    void recoverDanglingHeads(int pruneFactor, int minBranchLength);
    // v has no out-edges; 1 when an edge was added.
    int recoverDanglingTail(Vertex v, int pruneFactor, int minBranchLength);
    int mergeDanglingTail(DanglingChainMergeHelper chain);
    int mergeDanglingHead(DanglingChainMergeHelper& chain);

    // The chain from the branch point down to v, above its highest edge of
    // support below pruneFactor; false (path empty) without a branch point.
    bool findBranchUpward(Vertex v, int pruneFactor, std::vector<Vertex>& path) const;
    // The chain from the reference vertex h runs into, up to h, below its
    // lowest weak edge; false when it reaches no reference vertex.
    bool findBranchDownward(Vertex h, int pruneFactor, std::vector<Vertex>& path) const;
    bool alignTailToReference(Vertex v, int pruneFactor, int minBranchLength, DanglingChainMergeHelper& chain);
    bool alignHeadToReference(Vertex h, int pruneFactor, int minBranchLength, DanglingChainMergeHelper& chain);
    // The last base of each vertex's k-mer; with expandSource, a vertex
    // without in-edges gives its whole k-mer reversed.
    std::string pathBases(const std::vector<Vertex>& path, bool expandSource) const;
    // Lengthens the head end of the branch by n - 1 vertices along the
    // reference, replacing the head source; false when the reference path is
    // too short.
    bool extendBranchAlongReference(DanglingChainMergeHelper& chain, int n);
    // The first edge source -> target, or a new one carrying e's values.
    Edge addEdgeIfAbsent(Vertex source, Vertex target, const MultiSampleEdge& e);

    int maxHeadMismatches;
    KMerFactory& factory;
    SeqKmerGraph& graph;

private:
    void align(DanglingChainMergeHelper& chain);
};

} // namespace GRAPH
