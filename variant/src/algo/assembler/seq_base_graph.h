// The directed graphs of the k-mer assemblers, over Boost Graph's adjacency
// list: the k-mer graph GRAPH::SeqKmerGraph (one vertex per k-mer, edges
// counting the reads that walked each succession, per sample as well) and
// the sequence graph SeqStringGraph (one vertex per sequence piece), made
// from a k-mer graph by toSequenceGraph.
//
// Storage rules the graph algorithms rely on:
// - vertices sit in a linked list in insertion order; a Vertex handle
//   survives every change but the removal of its own vertex;
// - each vertex keeps its out-edges and its in-edges in vectors, in the
//   order they were added; removing an edge keeps the others' order;
// - one list holds all edges in insertion order;
// - every vertex has a colour (0 white, 1 grey, 4 black) and a 64-bit index
//   word, every edge a colour: scratch space that each walk sets before use.
//
// Only the assembler's graph code includes this header (it pulls in Boost
// Graph); others hold graphs through seq_graph_fwd.h.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <boost/graph/adjacency_list.hpp>

#include "algo/assembler/kmer_factory.h"
#include "algo/assembler/multi_sample_edge.h"
#include "algo/assembler/seq_graph_fwd.h"

// Numbers new vertices: nextId returns the counter, then increments it.
class IdFactory {
public:
    explicit IdFactory(int start = 0) : counter(start) {}
    int nextId() { return counter++; }
    int counter;
};

namespace GRAPH {

struct vertex_data_t {
    typedef boost::vertex_property_tag kind;
};
struct edge_data_t {
    typedef boost::edge_property_tag kind;
};

struct SeqStringVertex {
    std::string sequence; // the bases this vertex adds to a path
    char mark = 0;        // display mark (0 none), printed after the dot label
    bool isRef = false;   // set when a reference edge is added at this vertex
    int id = -1;
};

struct MultiSampleKmerVertex {
    const KmerRecord* kmer = nullptr; // held by the KMerFactory
    char mark = 0;                    // '+': the vertex reads join for its k-mer
    bool isRef = false;
    int id = -1;
    int kmerIndex = -1; // the k-mer's id in the factory
};

template <class V, class E>
using AdjacencyList = boost::adjacency_list<
    boost::vecS, boost::listS, boost::bidirectionalS,
    boost::property<boost::vertex_color_t, int,
                    boost::property<boost::vertex_index1_t, uint64_t, boost::property<vertex_data_t, V>>>,
    boost::property<boost::edge_color_t, int, boost::property<edge_data_t, E>>, boost::no_property, boost::listS>;

// A pair of iterators usable in a range-for.
template <class It>
struct IterRange {
    It first, second;
    IterRange(std::pair<It, It> p) : first(p.first), second(p.second) {}
    It begin() const { return first; }
    It end() const { return second; }
};

template <class V, class E>
class DirectedGraph : public AdjacencyList<V, E> {
public:
    typedef AdjacencyList<V, E> Base;
    typedef boost::graph_traits<Base> Traits;
    typedef typename Traits::vertex_descriptor Vertex;
    typedef typename Traits::edge_descriptor Edge;
    typedef typename Traits::vertex_iterator VertexIter;
    typedef typename Traits::edge_iterator EdgeIter;
    typedef typename Traits::out_edge_iterator OutEdgeIter;
    typedef typename Traits::in_edge_iterator InEdgeIter;
    typedef V VertexData;
    typedef E EdgeData;

    DirectedGraph() = default;
    DirectedGraph(const DirectedGraph&) = delete;
    DirectedGraph& operator=(const DirectedGraph&) = delete;
    virtual ~DirectedGraph() = default;

    // Removes v with its edges (in-edges, then out-edges; a loop edge once);
    // false for the null handle.
    virtual bool removeVertex(Vertex v);

    static Vertex null_vertex() { return Traits::null_vertex(); }
    // Appends a vertex: colour 0, index word 0, no edges.
    Vertex addVertex(const V& data = V());
    // Appends a new edge record (colour 0), parallel edges allowed.
    Edge appendEdge(Vertex s, Vertex t, const E& data);
    // Removes the edge from its source's out-edges, its target's in-edges
    // and the edge list.
    void removeEdge(const Edge& e);

    Base& base() { return *this; }
    const Base& base() const { return *this; }

    V& vertexData(Vertex v) { return boost::get(vertex_data_t(), base())[v]; }
    const V& vertexData(Vertex v) const { return boost::get(vertex_data_t(), base())[v]; }
    int& vertexColor(Vertex v) { return boost::get(boost::vertex_color, base())[v]; }
    int vertexColor(Vertex v) const { return boost::get(boost::vertex_color, base())[v]; }
    uint64_t& vertexIndex(Vertex v) { return boost::get(boost::vertex_index1, base())[v]; }
    E& edgeData(const Edge& e) { return boost::get(edge_data_t(), base())[e]; }
    const E& edgeData(const Edge& e) const { return boost::get(edge_data_t(), base())[e]; }
    int& edgeColor(const Edge& e) { return boost::get(boost::edge_color, base())[e]; }

    Vertex source(const Edge& e) const { return boost::source(e, base()); }
    Vertex target(const Edge& e) const { return boost::target(e, base()); }
    size_t out_degree(Vertex v) const { return boost::out_degree(v, base()); }
    size_t in_degree(Vertex v) const { return boost::in_degree(v, base()); }
    size_t num_vertices() const { return boost::num_vertices(base()); }
    size_t num_edges() const { return boost::num_edges(base()); }

    IterRange<VertexIter> vertexList() const { return boost::vertices(base()); }
    IterRange<EdgeIter> edgeList() const { return boost::edges(base()); }
    IterRange<OutEdgeIter> outEdges(Vertex v) const { return boost::out_edges(v, base()); }
    IterRange<InEdgeIter> inEdges(Vertex v) const { return boost::in_edges(v, base()); }
    // The i-th out-edge (in-edge) of v, in vector order.
    Edge outEdge(Vertex v, size_t i) const { return *(boost::out_edges(v, base()).first + i); }
    Edge inEdge(Vertex v, size_t i) const { return *(boost::in_edges(v, base()).first + i); }
};

template <class V, class E>
class SeqBaseGraph : public DirectedGraph<V, E> {
public:
    typedef DirectedGraph<V, E> Directed;
    typedef typename Directed::Vertex Vertex;
    typedef typename Directed::Edge Edge;

    // kmerSize at least 1.
    SeqBaseGraph(int kmerSize, IdFactory& idFactory);

    // Also forgets a cached reference end that is removed: the graph then
    // has none (nothing is found in its place).
    bool removeVertex(Vertex v) override;

    // Adds edge from source to target, or, when source already has an edge
    // to target (the first in out-edge order), adds edge's multiplicity to it
    // and makes it a reference edge if edge is one.  A new reference edge
    // marks both vertices as reference vertices.
    Edge addEdge(Vertex source, Vertex target, const E& edge);

    // The cached reference end when there is one, else a vertex without
    // reference in-edges (out-edges) that has a reference out-edge (in-edge)
    // or is the graph's only vertex.
    bool isRefSource(Vertex v) const;
    bool isRefSink(Vertex v) const;
    Vertex findRefSourceVertex() const;
    Vertex findRefSinkVertex() const;
    // Removes every vertex without edges that is not a reference source.
    void removeSingletonOrphanVertices();
    // Depth-first search along out-edges from every vertex; true when some
    // edge leads back to a vertex on the current path.
    bool hasCycles();

    int kmerSize;
    Vertex refSourceVertex; // cached by read threading; null until then
    Vertex refSinkVertex;
    IdFactory& idFactory; // not owned

protected:
    // A handle that names no vertex: a cached reference end that was removed.
    static Vertex removedVertex();
};

class SeqKmerGraph : public SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge> {
public:
    SeqKmerGraph(int kmerSize, IdFactory& idFactory, int singleSampleCapacity);

    // A new edge owned by the caller: init(isRef, multiplicity,
    // singleSampleCapacity).
    virtual MultiSampleEdge* createEdge(bool isRef, int multiplicity);
    // The same edge by value.
    MultiSampleEdge makeEdge(bool isRef, int multiplicity) const
    {
        return MultiSampleEdge(isRef, size_t(multiplicity), size_t(singleSampleCapacity));
    }

    // A new sequence graph owned by the caller: per k-mer vertex in list
    // order a vertex of its last base (all bases when it has no in-edge),
    // numbered by ids; per edge in list order an edge of the same
    // multiplicity and flag.  Uses the index words of this graph.
    SeqStringGraph* toSequenceGraph(IdFactory& ids);

    const char* kmerBases(Vertex v) const { return vertexData(v).kmer->bases; }
    size_t kmerLength(Vertex v) const { return vertexData(v).kmer->length; }

    int singleSampleCapacity;
    int refStartKmerIndex = -1; // k-mer ids of the reference's first and last k-mer
    int refEndKmerIndex = -1;
};

extern template class DirectedGraph<SeqStringVertex, SimpleEdge>;
extern template class DirectedGraph<MultiSampleKmerVertex, MultiSampleEdge>;
extern template class SeqBaseGraph<SeqStringVertex, SimpleEdge>;
extern template class SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge>;

} // namespace GRAPH
