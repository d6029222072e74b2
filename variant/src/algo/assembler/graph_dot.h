// Graphviz dot text of the assembly graphs, for debugging: the whole graph
// as "digraph assemblyGraphs { ... }", one line per edge (a second, red line
// for reference edges; edges below the prune factor dotted grey) and one
// box per vertex.
#pragma once

#include <ostream>
#include <string>

#include "algo/assembler/seq_graph_fwd.h"

namespace GRAPH {

// Vertices are named SV_<id>_<sequence> and labelled with their sequence.
std::ostream& writeDot(const SeqStringGraph& graph, std::ostream& os, int pruneFactor, bool withHeader);
// Vertices are named MV_<id>_<k-mer> and labelled with the last base of
// their k-mer, or the whole k-mer when they have no in-edge; edges with
// multiplicity/support.
std::ostream& writeDot(const SeqKmerGraph& graph, std::ostream& os, int pruneFactor, bool withHeader);
// The same text as a string.
std::string dotText(const SeqStringGraph& graph, int pruneFactor, bool withHeader);
std::string dotText(const SeqKmerGraph& graph, int pruneFactor, bool withHeader);

// writeDot with prune factor 0 and the header, to os or to standard error.
std::ostream& writeThreadingDot(const SeqKmerGraph& graph, std::ostream& os);
void writeThreadingDot(const SeqKmerGraph& graph);

// With graphDebug, writes the graph (with the header and pruneFactor) to
// fileName, replacing it; with bit 4 of debugLevel, writes "C <fileName>"
// and the graph to standard error.  Failures to write are ignored.
void dumpGraph(bool graphDebug, int debugLevel, int pruneFactor, const SeqStringGraph& graph, const char* fileName);
void dumpGraph(bool graphDebug, int debugLevel, int pruneFactor, const SeqKmerGraph& graph, const char* fileName);

// The same with the settings of an assembler (its graphDebug, debugLevel and
// pruneFactor).
template <class Assembler, class Graph>
void dumpGraph(const Assembler& assembler, const Graph& graph, const char* fileName)
{
    dumpGraph(assembler.graphDebug, assembler.debugLevel, assembler.pruneFactor, graph, fileName);
}

} // namespace GRAPH
