// Candidate haplotype sequences read out of the assembly graphs.
//
// searchBestPaths finds the best paths of a sequence graph from its
// reference source to its reference sink.  A path's score is the sum, over
// its edges, of log10 of the edge's share of the multiplicity leaving its
// source (an edge of multiplicity 0 weighs 0.5; edges whose targets reach no
// end take no share).  Every vertex is expanded once and keeps at most
// maxPaths continuations, merged from its successors' sorted lists through a
// heap.
#pragma once

#include <string>
#include <vector>

#include "algo/assembler/seq_graph_fwd.h"

// One candidate sequence of a path search.
struct HaplotypeInfo {
    double score = 0.0; // log10 score of the path
    std::string bases;
    bool isRef = false; // reference edges all along, ending at a reference vertex
    bool startsAtRefSource = true;
    bool endsAtRefSink = true;
};

// The trace text of one path: "bases=...,<R><S><E>,score=N*.00000001" with
// R, S and E present when isRef, startsAtRefSource and endsAtRefSink hold and
// the score in units of 10^-8.
std::string haplotypeInfoText(const HaplotypeInfo& info);

// Replaces out by at most maxPaths paths from the graph's reference source
// to its reference sink, best first.  The vertices are renumbered 0, 1, ...
// in list order (their ids keep the new numbers).  With verbose, each
// vertex's list is traced on standard error once complete.  maxPaths is at
// least 1 and the graph is acyclic with a reference source; a cycle only
// cuts the paths that would close it, and a graph without a source yields no
// paths.
void searchBestPaths(SeqStringGraph& graph, int maxPaths, std::vector<HaplotypeInfo>& out, bool verbose);
