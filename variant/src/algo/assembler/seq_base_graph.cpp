/*
 * Holds the storage the assemblers build on. DirectedGraph adds and removes vertices and edges
 * over the Boost adjacency list. SeqBaseGraph adds reference bookkeeping: it merges repeated
 * edges, finds the reference source and sink, drops orphans and detects cycles. SeqKmerGraph
 * creates its edges and converts itself into a sequence graph. Removing a cached reference end
 * leaves a sentinel, so the find methods then report no end instead of rescanning. hasCycles and
 * toSequenceGraph overwrite the vertex colour and index words.
 */
#include "algo/assembler/seq_base_graph.h"

#include <algorithm>
#include <vector>

#include "algo/assembler/invariant.h"

namespace GRAPH {

// ---------------------------------------------------------------------------
// DirectedGraph

template <class V, class E>
bool DirectedGraph<V, E>::removeVertex(Vertex v)
{
    if (v == null_vertex()) return false;
    // The incident edges are copied first because removing edges while iterating a vertex's edge
    // vectors would invalidate those iterators; Boost's remove_vertex also needs the vertex to
    // have no edges left.
    std::vector<Edge> incident;
    incident.reserve(in_degree(v) + out_degree(v));
    for (const Edge& e : inEdges(v)) incident.push_back(e);
    for (const Edge& e : outEdges(v))
        if (target(e) != v) incident.push_back(e); // a loop is among the in-edges already
    // Each removal goes through removeEdge so the out-edge, in-edge and edge-list records all go;
    // a self-loop listed twice would fail removeEdge's invariant the second time.
    for (const Edge& e : incident) removeEdge(e);
    boost::remove_vertex(v, base());
    return true;
}

template <class V, class E>
typename DirectedGraph<V, E>::Vertex DirectedGraph<V, E>::addVertex(const V& data)
{
    typename Base::vertex_property_type p(0, typename Base::vertex_property_type::next_type(0, data));
    return boost::add_vertex(p, base());
}

template <class V, class E>
typename DirectedGraph<V, E>::Edge DirectedGraph<V, E>::appendEdge(Vertex s, Vertex t, const E& data)
{
    typename Base::edge_property_type p(0, data);
    return boost::add_edge(s, t, p, base()).first;
}

template <class V, class E>
void DirectedGraph<V, E>::removeEdge(const Edge& e)
{
    auto rng = boost::out_edges(source(e), base());
    // Removing through the found out-edge iterator deletes exactly this edge record, whereas
    // boost::remove_edge(s, t) would delete every parallel edge between the two vertices; the
    // invariant requires e to still be present.
    rng.first = std::find(rng.first, rng.second, e);
    RV_INVARIANT(rng.first != rng.second);
    boost::remove_edge(rng.first, base());
}

// ---------------------------------------------------------------------------
// SeqBaseGraph

template <class V, class E>
SeqBaseGraph<V, E>::SeqBaseGraph(int kmerSize, IdFactory& idFactory)
    : kmerSize(kmerSize), refSourceVertex(Directed::null_vertex()), refSinkVertex(Directed::null_vertex()),
      idFactory(idFactory)
{
    RV_INVARIANT(kmerSize >= 1);
}

template <class V, class E>
typename SeqBaseGraph<V, E>::Vertex SeqBaseGraph<V, E>::removedVertex()
{
    static char sentinel;
    // The address of a function-local static can equal neither the null handle nor a live vertex
    // handle, so it is told apart from both; each instantiation has its own.
    return static_cast<Vertex>(&sentinel);
}

template <class V, class E>
bool SeqBaseGraph<V, E>::removeVertex(Vertex v)
{
    if (v == Directed::null_vertex()) return false;
    // Setting the sentinel rather than null makes isRefSource false for every vertex and
    // findRefSourceVertex null, instead of scanning for a new end.
    if (v == refSourceVertex) refSourceVertex = removedVertex();
    if (v == refSinkVertex) refSinkVertex = removedVertex();
    return Directed::removeVertex(v);
}

template <class V, class E>
typename SeqBaseGraph<V, E>::Edge SeqBaseGraph<V, E>::addEdge(Vertex s, Vertex t, const E& edge)
{
    for (const Edge& e : this->outEdges(s)) {
        if (this->target(e) != t) continue;
        // A merge updates only the edge; vertex isRef flags are set only on the new-edge path
        // below.
        E& d = this->edgeData(e);
        d.multiplicity += edge.multiplicity;
        if (edge.isRef) d.isRef = true;
        return e;
    }
    Edge e = this->appendEdge(s, t, edge);
    if (edge.isRef) {
        this->vertexData(s).isRef = true;
        this->vertexData(t).isRef = true;
    }
    return e;
}

template <class V, class E>
bool SeqBaseGraph<V, E>::isRefSource(Vertex v) const
{
    if (refSourceVertex != Directed::null_vertex()) return v == refSourceVertex;
    // Without a cache a vertex qualifies when no reference edge enters it and one leaves it; on
    // reference edges A→B→C only A does.
    for (const Edge& e : this->inEdges(v))
        if (this->edgeData(e).isRef) return false;
    for (const Edge& e : this->outEdges(v))
        if (this->edgeData(e).isRef) return true;
    // A one-vertex graph has no edges, so its sole vertex counts as both source and sink.
    return this->num_vertices() == 1;
}

template <class V, class E>
bool SeqBaseGraph<V, E>::isRefSink(Vertex v) const
{
    if (refSinkVertex != Directed::null_vertex()) return v == refSinkVertex;
    for (const Edge& e : this->outEdges(v))
        if (this->edgeData(e).isRef) return false;
    for (const Edge& e : this->inEdges(v))
        if (this->edgeData(e).isRef) return true;
    return this->num_vertices() == 1;
}

template <class V, class E>
typename SeqBaseGraph<V, E>::Vertex SeqBaseGraph<V, E>::findRefSourceVertex() const
{
    // An empty graph reports no end even when the cache was set.
    if (this->num_vertices() == 0) return Directed::null_vertex();
    if (refSourceVertex != Directed::null_vertex())
        return refSourceVertex == removedVertex() ? Directed::null_vertex() : refSourceVertex;
    for (Vertex v : this->vertexList())
        if (isRefSource(v)) return v;
    return Directed::null_vertex();
}

template <class V, class E>
typename SeqBaseGraph<V, E>::Vertex SeqBaseGraph<V, E>::findRefSinkVertex() const
{
    if (this->num_vertices() == 0) return Directed::null_vertex();
    if (refSinkVertex != Directed::null_vertex())
        return refSinkVertex == removedVertex() ? Directed::null_vertex() : refSinkVertex;
    for (Vertex v : this->vertexList())
        if (isRefSink(v)) return v;
    return Directed::null_vertex();
}

template <class V, class E>
void SeqBaseGraph<V, E>::removeSingletonOrphanVertices()
{
    auto range = this->vertexList();
    for (auto it = range.begin(); it != range.end();) {
        // The iterator is advanced before removal since list storage invalidates only iterators to
        // the removed vertex.
        Vertex v = *it++;
        // The isRefSource test keeps an edgeless cached source and the sole vertex of a one-vertex
        // graph.
        if (this->in_degree(v) == 0 && this->out_degree(v) == 0 && !isRefSource(v)) removeVertex(v);
    }
}

template <class V, class E>
bool SeqBaseGraph<V, E>::hasCycles()
{
    // Colours: 0 unvisited, 1 on the current path, 4 finished; they stay set after return.
    for (Vertex v : this->vertexList()) this->vertexColor(v) = 0;
    bool cycle = false;
    std::vector<std::pair<Vertex, size_t>> stack;
    stack.reserve(std::max<size_t>(1, this->num_vertices() / 2));
    for (Vertex root : this->vertexList()) {
        if (this->vertexColor(root) != 0) continue;
        this->vertexColor(root) = 1;
        stack.emplace_back(root, 0);
        while (!stack.empty()) {
            const Vertex v = stack.back().first;
            const size_t i = stack.back().second;
            if (i < this->out_degree(v)) {
                // The index is advanced before a child is pushed, because afterwards back() is the
                // child.
                ++stack.back().second;
                const Vertex t = this->target(this->outEdge(v, i));
                const int c = this->vertexColor(t);
                if (c == 0) {
                    this->vertexColor(t) = 1;
                    stack.emplace_back(t, 0);
                } else if (c == 1) {
                    // A target still on the path closes a cycle, a self-loop included; the search
                    // continues to the end, which changes only the colours left behind.
                    cycle = true;
                }
            } else {
                this->vertexColor(v) = 4;
                stack.pop_back();
            }
        }
    }
    return cycle;
}

// ---------------------------------------------------------------------------
// SeqKmerGraph

SeqKmerGraph::SeqKmerGraph(int kmerSize, IdFactory& idFactory, int singleSampleCapacity)
    : SeqBaseGraph(kmerSize, idFactory), singleSampleCapacity(singleSampleCapacity)
{}

MultiSampleEdge* SeqKmerGraph::createEdge(bool isRef, int multiplicity)
{
    return new MultiSampleEdge(isRef, size_t(multiplicity), size_t(singleSampleCapacity));
}

SeqStringGraph* SeqKmerGraph::toSequenceGraph(IdFactory& ids)
{
    SeqStringGraph* g = new SeqStringGraph(kmerSize, ids);
    for (Vertex u : vertexList()) {
        const MultiSampleKmerVertex& d = vertexData(u);
        SeqStringVertex sv;
        // A vertex with an in-edge adds only its last base, since its predecessor's k-mer already
        // holds the rest: with k = 3, source ACG and successor CGT spell ACG then T.
        if (in_degree(u) > 0)
            sv.sequence.assign(1, d.kmer->bases[d.kmer->length - 1]);
        else
            sv.sequence.assign(d.kmer->bases, d.kmer->length);
        sv.mark = d.mark;
        sv.id = ids.nextId();
        // The new handle is kept in this graph's index word so the edge loop can map both ends,
        // replacing whatever index values were there.
        vertexIndex(u) = reinterpret_cast<uint64_t>(g->addVertex(sv));
    }
    for (const Edge& e : edgeList()) {
        const MultiSampleEdge& d = edgeData(e);
        // SeqStringGraph::addEdge folds parallel k-mer edges between one pair into a single edge
        // with summed multiplicity.
        g->addEdge(reinterpret_cast<SeqStringGraph::Vertex>(vertexIndex(source(e))),
                   reinterpret_cast<SeqStringGraph::Vertex>(vertexIndex(target(e))),
                   SimpleEdge(d.multiplicity, d.isRef));
    }
    return g;
}

template class DirectedGraph<SeqStringVertex, SimpleEdge>;
template class DirectedGraph<MultiSampleKmerVertex, MultiSampleEdge>;
template class SeqBaseGraph<SeqStringVertex, SimpleEdge>;
template class SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge>;

} // namespace GRAPH
