/*
 * Renders both assembly graph kinds as Graphviz dot text through one template, graphText, which
 * every public overload instantiates. The appendName and appendLabel overloads are chosen by graph
 * type, so SeqStringGraph and SeqKmerGraph differ only in how vertices are named and labelled.
 * Edges are written first and then vertices, each in the graph's own list order. dump decides
 * independently whether to write a file and whether to write standard error, and builds the text
 * again for each destination.
 */
#include "algo/assembler/graph_dot.h"

#include <cstdio>

#include "algo/assembler/seq_base_graph.h"

namespace GRAPH {

namespace {

void appendName(std::string& out, const SeqStringGraph& g, SeqStringGraph::Vertex v)
{
    const SeqStringVertex& d = g.vertexData(v);
    out += "SV_";
    out += std::to_string(d.id);
    out += '_';
    out += d.sequence;
}

void appendName(std::string& out, const SeqKmerGraph& g, SeqKmerGraph::Vertex v)
{
    const MultiSampleKmerVertex& d = g.vertexData(v);
    out += "MV_";
    out += std::to_string(d.id);
    out += '_';
    // Appends exactly length bytes, because the k-mer's bases point into a longer text and are not
    // terminated after the k-mer.
    out.append(d.kmer->bases, d.kmer->length);
}

void appendLabel(std::string& out, const SeqStringGraph& g, SeqStringGraph::Vertex v)
{
    out += g.vertexData(v).sequence;
}

void appendLabel(std::string& out, const SeqKmerGraph& g, SeqKmerGraph::Vertex v)
{
    const MultiSampleKmerVertex& d = g.vertexData(v);
    // Example: a vertex whose k-mer is ACGT is labelled "T" when it has an in-edge and "ACGT" when
    // it has none.
    if (g.in_degree(v) > 0)
        out += d.kmer->bases[d.kmer->length - 1];
    else
        out.append(d.kmer->bases, d.kmer->length);
}

template <class G>
std::string graphText(const G& g, int pruneFactor, bool withHeader)
{
    std::string out;
    if (withHeader) out += "digraph assemblyGraphs {\n";
    // Both edge-end names are built once per edge in these reused buffers, because a reference
    // edge writes them twice.
    std::string s, t;
    for (const auto& e : g.edgeList()) {
        const auto& d = g.edgeData(e);
        s.clear();
        t.clear();
        appendName(s, g, g.source(e));
        appendName(t, g, g.target(e));
        out += '\t';
        out += s;
        out += " -> ";
        out += t;
        out += " [";
        // Example with pruneFactor 2: multiplicity 1 is dotted grey, while 0 and 2 stay solid;
        // with pruneFactor 0 no edge is dotted.
        if (d.multiplicity > 0 && d.multiplicity < pruneFactor) out += "style=dotted,color=grey,";
        out += "label=\"";
        out += d.label();
        out += "\"];\n";
        // The red line is a second edge statement with the same ends, so the labelled line above
        // keeps its own style.
        if (d.isRef) {
            out += '\t';
            out += s;
            out += " -> ";
            out += t;
            out += " [color=red];\n";
        }
    }
    for (const auto v : g.vertexList()) {
        out += '\t';
        appendName(out, g, v);
        out += " [label=\"";
        appendLabel(out, g, v);
        // The vertex's mark character is appended to the label only when it is non-zero.
        if (char m = g.vertexData(v).mark) out += m;
        out += "\",shape=box]\n";
    }
    if (withHeader) out += "}\n";
    return out;
}

void toStderr(const std::string& text)
{
    // Writes by size rather than as a C string, so the whole text is written.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

template <class G>
void dump(bool graphDebug, int debugLevel, int pruneFactor, const G& graph, const char* fileName)
{
    if (graphDebug) {
        // When the file cannot be opened, nothing is written and no error is raised; the text is
        // built only after the open succeeds.
        if (FILE* f = std::fopen(fileName, "w")) {
            const std::string text = graphText(graph, pruneFactor, true);
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    }
    // This checks the value-4 bit of debugLevel and does not depend on graphDebug, so both outputs
    // can happen in one call.
    if (debugLevel & 4) {
        std::string text = "C ";
        text += fileName;
        text += '\n';
        toStderr(text);
        toStderr(graphText(graph, pruneFactor, true));
    }
}

} // namespace

std::string dotText(const SeqStringGraph& graph, int pruneFactor, bool withHeader)
{
    return graphText(graph, pruneFactor, withHeader);
}

std::string dotText(const SeqKmerGraph& graph, int pruneFactor, bool withHeader)
{
    return graphText(graph, pruneFactor, withHeader);
}

std::ostream& writeDot(const SeqStringGraph& graph, std::ostream& os, int pruneFactor, bool withHeader)
{
    return os << graphText(graph, pruneFactor, withHeader);
}

std::ostream& writeDot(const SeqKmerGraph& graph, std::ostream& os, int pruneFactor, bool withHeader)
{
    return os << graphText(graph, pruneFactor, withHeader);
}

// Prune factor 0 never marks an edge dotted, since the multiplicity would have to be above 0 and
// below 0.
std::ostream& writeThreadingDot(const SeqKmerGraph& graph, std::ostream& os) { return writeDot(graph, os, 0, true); }

void writeThreadingDot(const SeqKmerGraph& graph) { toStderr(graphText(graph, 0, true)); }

void dumpGraph(bool graphDebug, int debugLevel, int pruneFactor, const SeqStringGraph& graph, const char* fileName)
{
    dump(graphDebug, debugLevel, pruneFactor, graph, fileName);
}

void dumpGraph(bool graphDebug, int debugLevel, int pruneFactor, const SeqKmerGraph& graph, const char* fileName)
{
    dump(graphDebug, debugLevel, pruneFactor, graph, fileName);
}

} // namespace GRAPH
