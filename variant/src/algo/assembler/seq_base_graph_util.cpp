/*
 * Clean-up passes over the assembly graphs. markFrom is a depth-first search that leaves colour 4
 * on each reached vertex. removePathsNotConnectedToRef runs it forward from the reference source
 * and backward from the sink, and keeps the vertices reached both ways.
 * removeNonRefEdgesBeyondRefEnds walks breadth first outward from the reference ends.
 * collectChains splits the k-mer graph into branch-free runs, which pruneLowWeightChains deletes
 * and markSupportedChains marks by support. Every pass overwrites vertex or edge colours.
 */
#include "algo/assembler/seq_base_graph_util.h"

#include <cmath>
#include <deque>

#include "algo/assembler/invariant.h"

namespace GRAPH {

namespace {

// Depth-first marking from start: every vertex colour 0, then the reached
// ones 4 (along out-edges and/or against in-edges).
template <class G>
void markFrom(G& g, typename G::Vertex start, bool followOut, bool followIn)
{
    for (auto v : g.vertexList()) g.vertexColor(v) = 0;
    std::vector<typename G::Vertex> stack;
    stack.reserve(std::max<size_t>(1, g.num_vertices() / 2));
    // Marking grey on push means each vertex enters the stack at most once; start ends at 4 even
    // without edges.
    g.vertexColor(start) = 1;
    stack.push_back(start);
    while (!stack.empty()) {
        const auto v = stack.back();
        stack.pop_back();
        if (followOut) {
            for (const auto& e : g.outEdges(v)) {
                const auto t = g.target(e);
                if (g.vertexColor(t) == 0) {
                    g.vertexColor(t) = 1;
                    stack.push_back(t);
                }
            }
        }
        if (followIn) {
            for (const auto& e : g.inEdges(v)) {
                const auto s = g.source(e);
                if (g.vertexColor(s) == 0) {
                    g.vertexColor(s) = 1;
                    stack.push_back(s);
                }
            }
        }
        g.vertexColor(v) = 4;
    }
}

} // namespace

template <class V, class E>
void markReachable(SeqBaseGraph<V, E>& graph, typename SeqBaseGraph<V, E>::Vertex start, bool followOutEdges)
{
    markFrom(graph, start, followOutEdges, true);
}

template <class V, class E>
void SeqBaseGraphUtil<V, E>::removePathsNotConnectedToRef(SeqBaseGraph<V, E>& graph)
{
    typedef typename SeqBaseGraph<V, E>::Vertex Vertex;
    const Vertex refSourceVertex = graph.findRefSourceVertex();
    const Vertex refSinkVertex = graph.findRefSinkVertex();
    RV_INVARIANT(refSourceVertex != graph.null_vertex());
    RV_INVARIANT(refSinkVertex != graph.null_vertex());
    // The forward result is copied into the index words because the second pass resets every
    // colour.
    markFrom(graph, refSourceVertex, true, false);
    for (Vertex v : graph.vertexList()) graph.vertexIndex(v) = graph.vertexColor(v) == 4 ? 1 : 0;
    markFrom(graph, refSinkVertex, false, true);
    auto range = graph.vertexList();
    for (auto it = range.begin(); it != range.end();) {
        const Vertex v = *it++;
        // A vertex survives only if reached in both passes, that is, if it lies on some path from
        // source to sink; when the sink cannot be reached from the source, both ends are removed
        // too.
        if (graph.vertexIndex(v) == 0 || graph.vertexColor(v) != 4) graph.removeVertex(v);
    }
}

template <class V, class E>
double SeqBaseGraphUtil<V, E>::digamma(double x)
{
    RV_INVARIANT(x > 0.);
    // For tiny x the pole dominates: digamma(x) is about −γ − 1/x, with γ the Euler–Mascheroni
    // constant.
    if (x <= 1e-5) return -0.5772156649015329 - 1 / x;
    // digamma(x) = digamma(x + 1) - 1/x up to 49, then the asymptotic
    // series; the terms are subtracted innermost first.
    double xs[50];
    // At most 49 shifts occur, since x exceeds 1e-5 and the loop stops once x reaches 49, so xs
    // cannot overflow.
    int n = 0;
    while (x < 49) {
        xs[n++] = x;
        x += 1;
    }
    const double d = 1 / (x * x);
    // The asymptotic expansion ln x − 1/(2x) − 1/(12x²) + 1/(120x⁴) − 1/(252x⁶), evaluated at x of
    // at least 49.
    double r = std::log(x) - 0.5 / x - d / 12 + d * d / 120 - d * d * d / 252;
    while (n > 0) r -= 1 / xs[--n];
    return r;
}

void removeNonRefEdgesBeyondRefEnds(SeqStringGraph& graph)
{
    typedef SeqStringGraph::Edge Edge;
    const auto source = graph.findRefSourceVertex();
    const auto sink = graph.findRefSinkVertex();
    // Without both ends the graph is left unchanged.
    if (source == graph.null_vertex() || sink == graph.null_vertex()) return;
    // An edge is queued once (colour 4 while queued or seen): a second
    // entry would only meet an edge already removed or a reference edge.
    for (const Edge& e : graph.edgeList()) graph.edgeColor(e) = 0;
    std::deque<Edge> queue;
    auto enqueue = [&](const Edge& e) {
        int& c = graph.edgeColor(e);
        if (c == 0) {
            c = 4;
            queue.push_back(e);
        }
    };
    // Each popped non-reference edge queues the in-edges of its own source and is then removed, so
    // removal spreads upstream until it meets reference edges or vertices without in-edges.
    for (const Edge& e : graph.inEdges(source)) enqueue(e);
    while (!queue.empty()) {
        const Edge e = queue.front();
        queue.pop_front();
        if (graph.edgeData(e).isRef) continue;
        for (const Edge& in : graph.inEdges(graph.source(e))) enqueue(in);
        graph.removeEdge(e);
    }
    // Colours are not reset between the walks, so edges met upstream are not queued again here;
    // each of them was removed or is a reference edge.
    for (const Edge& e : graph.outEdges(sink)) enqueue(e);
    while (!queue.empty()) {
        const Edge e = queue.front();
        queue.pop_front();
        if (graph.edgeData(e).isRef) continue;
        for (const Edge& out : graph.outEdges(graph.target(e))) enqueue(out);
        graph.removeEdge(e);
    }
    // Drops the vertices left without edges, apart from a reference source.
    graph.removeSingletonOrphanVertices();
}

void collectChains(SeqKmerGraph& graph, std::vector<Chain>& out)
{
    typedef SeqKmerGraph::Vertex Vertex;
    std::deque<Vertex> queue;
    for (Vertex v : graph.vertexList()) {
        graph.vertexColor(v) = 0; // 4: seen as a chain end
        // Only vertices without in-edges seed chains; a vertex reachable from none of them starts
        // no chain.
        if (graph.in_degree(v) == 0) queue.push_back(v);
    }
    while (!queue.empty()) {
        const Vertex v = queue.front();
        queue.pop_front();
        for (const auto& e : graph.outEdges(v)) {
            Chain c;
            c.edges.push_back(e);
            c.lastVertex = graph.target(e);
            // The walk passes vertices with at most one in-edge and one out-edge, and it always
            // ends: a revisited vertex would need a second in-edge, and returning to v stops it.
            while (c.lastVertex != v && graph.in_degree(c.lastVertex) <= 1 && graph.out_degree(c.lastVertex) == 1) {
                const auto next = graph.outEdge(c.lastVertex, 0);
                c.edges.push_back(next);
                c.lastVertex = graph.target(next);
            }
            // Colour 4 queues each chain end once, though every chain reaching it is still
            // recorded.
            if (graph.vertexColor(c.lastVertex) != 4) {
                graph.vertexColor(c.lastVertex) = 4;
                queue.push_back(c.lastVertex);
            }
            out.push_back(std::move(c));
        }
    }
}

void pruneLowWeightChains(SeqKmerGraph& graph, int pruneFactor)
{
    std::vector<Chain> chains;
    collectChains(graph, chains);
    // Colours are cleared so only this call's marks decide removal.
    for (const auto& e : graph.edgeList()) graph.edgeColor(e) = 0;
    for (const Chain& c : chains) {
        bool weak = true;
        for (const auto& e : c.edges) {
            const MultiSampleEdge& d = graph.edgeData(e);
            // One edge with enough support, or one reference edge, spares the whole chain.
            if (d.sampleSupport() >= pruneFactor || d.isRef) {
                weak = false;
                break;
            }
        }
        if (weak)
            for (const auto& e : c.edges) graph.edgeColor(e) = 4;
    }
    auto range = graph.edgeList();
    // The iterator is advanced before removal so it stays valid in list storage.
    for (auto it = range.begin(); it != range.end();) {
        const auto e = *it++;
        if (graph.edgeColor(e) == 4) graph.removeEdge(e);
    }
    graph.removeSingletonOrphanVertices();
}

void markSupportedChains(SeqKmerGraph& graph, int pruneFactor)
{
    typedef SeqKmerGraph::Vertex Vertex;
    std::vector<SeqKmerGraph::Edge> walked;
    for (Vertex s : graph.vertexList()) {
        const size_t in = graph.in_degree(s), out = graph.out_degree(s);
        // Walks start at branching or merging vertices, reference sources, and vertices with
        // out-edges but no in-edges.
        if (!(out >= 2 || in >= 2 || graph.isRefSource(s) || (in == 0 && out >= 1))) continue;
        for (const auto& e : graph.outEdges(s)) {
            walked.clear();
            walked.push_back(e);
            Vertex v = graph.target(e);
            // Unlike collectChains, a walk also stops at a reference source, so no chain passes
            // through one.
            while (graph.out_degree(v) == 1 && graph.in_degree(v) <= 1 && !graph.isRefSource(v)) {
                const auto next = graph.outEdge(v, 0);
                walked.push_back(next);
                v = graph.target(next);
            }
            bool supported = false;
            for (const auto& w : walked) {
                const MultiSampleEdge& d = graph.edgeData(w);
                if (d.sampleSupport() >= pruneFactor || d.isRef) {
                    supported = true;
                    break;
                }
            }
            // Colours are not cleared here; a caller must reset edge colours beforehand for colour
            // 4 to mean supported.
            if (supported)
                for (const auto& w : walked) graph.edgeColor(w) = 4;
        }
    }
}

template struct SeqBaseGraphUtil<SeqStringVertex, SimpleEdge>;
template struct SeqBaseGraphUtil<MultiSampleKmerVertex, MultiSampleEdge>;
template void markReachable(SeqBaseGraph<SeqStringVertex, SimpleEdge>&,
                            SeqBaseGraph<SeqStringVertex, SimpleEdge>::Vertex, bool);
template void markReachable(SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge>&,
                            SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge>::Vertex, bool);

} // namespace GRAPH
