/*
 * Drives the sequence-graph simplification loop and the chain collapse it ends with. simplifyGraph
 * collapses linear chains once, then calls simplifyGraphOnce repeatedly. Each call runs the
 * diamond, tail, suffix-split and suffix-merge rewrites through untilStable, which offers every
 * vertex to a rewrite and restarts its walk after each change. From the seventh iteration on, a
 * GraphSnapshot of ids and edges lets consecutive iterations be compared, and the iteration
 * counter bounds the loop. collapseLinearChains picks all chain starts first, then grows and
 * replaces each chain through collapseChain.
 */
#include "algo/assembler/seq_string_graph_util.h"

#include <cstdio>
#include <fstream>
#include <unordered_set>

#include "algo/assembler/graph_dot.h"
#include "base/logger.h"

namespace {

typedef SeqStringGraph::Vertex Vertex;
typedef SeqStringGraph::Edge Edge;

// Built on first call rather than at start-up.
Logger& logger()
{
    static Logger l("SeqGraphUtil");
    return l;
}

// What the loop test compares of a graph: ids in vertex order and, in edge
// order, each edge's ends (as vertex positions), multiplicity and flag.
struct GraphSnapshot {
    struct EdgeRow {
        size_t source, target;
        int multiplicity;
        bool isRef;
        bool operator==(const EdgeRow& o) const
        {
            return source == o.source && target == o.target && multiplicity == o.multiplicity && isRef == o.isRef;
        }
    };
    int kmerSize = 0;
    std::vector<int> ids;
    std::vector<EdgeRow> edges;

    // Numbers the vertices 0, 1, 2 and so on in list order by writing each vertex's index field,
    // so edges compare by position rather than by vertex handle; this overwrites whatever the
    // graph kept in those fields.
    explicit GraphSnapshot(SeqStringGraph& g) : kmerSize(g.kmerSize)
    {
        uint64_t i = 0;
        for (Vertex v : g.vertexList()) {
            ids.push_back(g.vertexData(v).id);
            g.vertexIndex(v) = i++;
        }
        for (const Edge& e : g.edgeList())
            edges.push_back(EdgeRow{size_t(g.vertexIndex(g.source(e))), size_t(g.vertexIndex(g.target(e))),
                                    g.edgeData(e).multiplicity, g.edgeData(e).isRef});
    }
    bool operator==(const GraphSnapshot& o) const { return kmerSize == o.kmerSize && ids == o.ids && edges == o.edges; }
};

std::string stepName(const std::string& prefix, const char* format, int iteration)
{
    char buf[1024];
    // The format takes the prefix as %s and then the iteration as %d; names longer than 1023
    // characters are cut short.
    std::snprintf(buf, sizeof buf, format, prefix.c_str(), iteration);
    return buf;
}

// Runs a rewrite at every vertex until a walk changes nothing; true when
// some attempt changed the graph.
template <class Rewrite>
bool untilStable(SeqStringGraph& graph, Rewrite rewrite)
{
    bool any = false;
    // Ends only after one full walk in which the rewrite returned false at every vertex, so a
    // rewrite that keeps reporting a change keeps this loop going.
    for (bool changed = true; changed;) {
        changed = false;
        for (Vertex v : graph.vertexList()) {
            if (rewrite(v)) {
                changed = any = true;
                break; // the walk starts again from the head
            }
        }
    }
    return any;
}

} // namespace

void dumpSimplifyStep(SeqStringGraph& graph, const std::string& name, bool toStderr)
{
    if (!toStderr) return;
    // Flushing after the name and again after the dot text keeps the two in order with other
    // output on standard error.
    std::fprintf(stderr, "%s\n", name.c_str());
    std::fflush(stderr);
    const std::string text = GRAPH::dotText(graph, 0, true);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

bool collapseChain(SeqStringGraph& graph, const std::vector<Vertex>& chain)
{
    // An empty chain, or one whose first and last vertex coincide (a single vertex), is left as it
    // is.
    if (chain.empty() || chain.front() == chain.back()) return false;
    std::string bases;
    for (Vertex v : chain) bases += graph.vertexData(v).sequence;
    // The new vertex spells the chain's sequences in order; for example, a chain AC, GT, A gives
    // ACGTA.
    const Vertex n = GRAPH::newSeqVertex(graph, bases);
    // Edges are copied out before any change and carry their data over to n: the last vertex's
    // out-edges leave n and the first vertex's in-edges enter it, while edges inside the chain are
    // not copied.
    const std::vector<Edge> outs(graph.outEdges(chain.back()).begin(), graph.outEdges(chain.back()).end());
    for (const Edge& e : outs) graph.addEdge(n, graph.target(e), graph.edgeData(e));
    const std::vector<Edge> ins(graph.inEdges(chain.front()).begin(), graph.inEdges(chain.front()).end());
    for (const Edge& e : ins) graph.addEdge(graph.source(e), n, graph.edgeData(e));
    // Removal comes only after both copies, since the copies read the edges of the first and last
    // vertex.
    for (Vertex v : chain) graph.removeVertex(v);
    return true;
}

bool collapseLinearChains(SeqStringGraph& graph)
{
    // Starts are gathered before any collapse: each has exactly one out-edge and is not inside a
    // run, meaning it has no single predecessor with at most one out-edge.
    std::vector<Vertex> starts;
    for (Vertex v : graph.vertexList()) {
        if (graph.out_degree(v) != 1) continue;
        if (graph.in_degree(v) == 1 && graph.out_degree(graph.source(graph.inEdge(v, 0))) <= 1) continue;
        starts.push_back(v);
    }
    bool any = false;
    std::vector<Vertex> chain;
    for (Vertex s : starts) {
        chain.assign(1, s);
        const bool ref = graph.vertexData(s).isRef;
        // Grows the chain while the last vertex has one out-edge to a different vertex with one
        // in-edge and the start's reference flag. Example: A->B->C, with C branching to D and E,
        // gives A, B, C; C joins because only its in-degree is tested before it is added.
        for (;;) {
            const Vertex c = chain.back();
            if (graph.out_degree(c) != 1) break;
            const Vertex t = graph.target(graph.outEdge(c, 0));
            if (t == c || graph.in_degree(t) != 1 || graph.vertexData(t).isRef != ref) break;
            if (t == s) break; // a cycle back to the start
            chain.push_back(t);
        }
        // A start whose successor fails the test gives a one-vertex chain, which collapseChain
        // refuses.
        if (collapseChain(graph, chain)) any = true;
    }
    return any;
}

bool simplifyGraphOnce(SeqStringGraph& graph, int iteration, const std::string& dumpPrefix, bool debug)
{
    using namespace GRAPH;
    if (debug) dumpSimplifyStep(graph, stepName(dumpPrefix, "%ssimplifyGraph.%d.1.dot", iteration), true);
    bool changed = untilStable(graph, [&](Vertex v) { return mergeDiamonds(graph, v); });
    if (debug) dumpSimplifyStep(graph, stepName(dumpPrefix, "%ssimplifyGraph.%d.2.diamonds.dot", iteration), true);
    if (changed && !debug) return true;

    bool step = untilStable(graph, [&](Vertex v) { return mergeTails(graph, v); });
    changed = changed || step;
    if (debug) dumpSimplifyStep(graph, stepName(dumpPrefix, "%ssimplifyGraph.%d.2.tails.dot", iteration), true);
    if (changed && !debug) return true;

    // Ids already offered to the split in this iteration are skipped, so each vertex is tried at
    // most once and this walk ends even if a split keeps reporting a change.
    std::unordered_set<int> tried;
    step = untilStable(graph, [&](Vertex v) {
        if (!tried.insert(graph.vertexData(v).id).second) return false;
        return SplitCommonSuffix::split(graph, v);
    });
    changed = changed || step;
    if (debug) dumpSimplifyStep(graph, stepName(dumpPrefix, "%ssimplifyGraph.%d.3.split_suffix.dot", iteration), true);
    if (changed && !debug) return true;

    step = untilStable(graph, [&](Vertex v) { return mergeCommonSuffix(graph, v); });
    changed = changed || step;
    if (debug) dumpSimplifyStep(graph, stepName(dumpPrefix, "%ssimplifyGraph.%d.4.merge_suffix.dot", iteration), true);
    if (changed && !debug) return true;

    // Reached without debug only when none of the four rewrites changed the graph; its result is
    // not dumped.
    step = collapseLinearChains(graph);
    return changed || step;
}

void simplifyGraph(bool debug, SeqStringGraph& graph, const std::string& dumpPrefix, int maxIterations)
{
    // Chains are collapsed once even when maxIterations is 0 or less.
    collapseLinearChains(graph);
    if (maxIterations <= 0) return;
    std::unique_ptr<GraphSnapshot> previous;
    for (int i = 0;;) {
        if (!simplifyGraphOnce(graph, i, dumpPrefix, debug)) return;
        // Snapshots are taken from iteration index 6 on, so the first comparison is at index 7; an
        // iteration that reports a change yet leaves a graph equal to the one before ends the
        // loop.
        if (i > 5) {
            std::unique_ptr<GraphSnapshot> now(new GraphSnapshot(graph));
            if (previous && *previous == *now) return;
            previous = std::move(now);
        }
        ++i;
        // i counts finished iterations. Because this return comes before the check below, the
        // error needs maxIterations above 101: with 101, the loop returns after its 101st
        // iteration.
        if (i == maxIterations) return;
        if (i == 101) {
            if (debug) {
                LOG_WARN(logger(),
                         "Infinite loop detected in simpliciation routines.  Writing current graph to debugMeMark.dot");
                // Replaces any earlier file of that name.
                std::ofstream f(dumpPrefix + "debugMeMark.dot", std::ios::out | std::ios::trunc);
                GRAPH::writeDot(graph, f, 0, true);
            }
            throw SimplificationLoopError("Infinite loop detected in simplification routines for kmer graph " +
                                          std::to_string(graph.kmerSize));
        }
    }
}
