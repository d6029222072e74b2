// Names of the assembly graph types, for code that only holds graphs (the
// graphs themselves, with Boost Graph, are in seq_base_graph.h).
#pragma once

class IdFactory;
class KMerFactory;

namespace GRAPH {

struct SeqStringVertex;
struct MultiSampleKmerVertex;
class SimpleEdge;
class MultiSampleEdge;
template <class V, class E>
class DirectedGraph;
template <class V, class E>
class SeqBaseGraph;
class SeqKmerGraph;

typedef SeqBaseGraph<SeqStringVertex, SimpleEdge> SeqStringGraph;

} // namespace GRAPH

typedef GRAPH::SeqStringGraph SeqStringGraph;
