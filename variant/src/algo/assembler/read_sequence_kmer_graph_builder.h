// Read threading: the sequences of a ReadSequenceList (the reference first)
// are threaded k-mer by k-mer into a GRAPH::SeqKmerGraph, consecutive k-mers
// becoming vertices joined by edges that count the sequences that walked
// them, per sample too.
//
// Read-threading mode (buildGraph): a k-mer that occurs twice within one
// sequence is non-unique and is never jumped into; a k-mer size at which the
// reference repeats a k-mer is refused (null graph) unless accepted; counts
// are also pushed backwards along the unbranched chain that leads to where a
// read joins the graph.  Shared-k-mer mode (buildSharedKmerGraph): every
// distinct k-mer is one vertex.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/assembler/kmer_factory.h"
#include "algo/assembler/read_sequence_list.h"
#include "algo/assembler/seq_base_graph.h"

namespace GRAPH {

// A sequence with the k-mer id of every position 0 .. stop - k (positions
// before start included).
struct ReadSequenceWithKmerCache {
    const ReadSequence* sequenceForKmers = nullptr; // borrowed from the list
    std::vector<uint64_t> kmerIds;
};

class ReadSequenceKmerGraphBuilder {
public:
    typedef SeqKmerGraph::Vertex Vertex;

    // Groups the list's sequences by sample and computes their k-mer ids
    // (sequences shorter than k from their start are left out).  The list
    // and the factory must outlive the builder, the factory also the graphs.
    ReadSequenceKmerGraphBuilder(KMerFactory& factory, const ReadSequenceList& list, int kmerSize,
                                 bool startAtGraphKmerOnly, bool unused1, char unused2, int singleSampleCapacity,
                                 bool acceptRepeatedReferenceKmers);
    ReadSequenceKmerGraphBuilder(const ReadSequenceKmerGraphBuilder&) = delete;
    ReadSequenceKmerGraphBuilder& operator=(const ReadSequenceKmerGraphBuilder&) = delete;
    // Releases the k-mer caches and tables (timed as the build's clear stage).
    ~ReadSequenceKmerGraphBuilder();

    // A new graph owned by the caller, vertices numbered by ids; null when
    // the reference repeats a k-mer and that is not accepted.  Bit 0x20 of
    // debugFlags dumps the graph to standard error after each sequence.
    SeqKmerGraph* buildGraph(IdFactory& ids, int debugFlags);
    SeqKmerGraph* buildSharedKmerGraph(IdFactory& ids, int debugFlags);

    // For each position of each sequence whose k-mer has a node
    // (kmerToNode[id] >= 0): appends the occurrence to infos[node], the node
    // shifted by nonRefOffset for sequences other than the reference.
    void collectKmerOccurrences(const std::vector<int>& kmerToNode, std::vector<KmerThreadingInfo>& infos,
                                int nonRefOffset) const;

    int kmerSize;
    int singleSampleCapacity;
    KMerFactory& factory;
    bool graphBuilt = false;
    int dumpCounter = 0;
    const ReadSequenceList& list;
    // Per k-mer id: in how many sequences it occurs twice or more.
    std::vector<int> repeatCounts;
    // Per k-mer id: the vertex later sequences join for it (null: none).
    std::vector<Vertex> kmerToVertex;
    bool propagateBackward = true;
    int refSourceIdx = -1;
    bool acceptRepeatedReferenceKmers;
    bool startAtGraphKmerOnly;
    bool shareAllKmers = false;

    struct SampleSequences {
        const char* sample;
        std::vector<ReadSequenceWithKmerCache> sequences;
    };
    std::vector<SampleSequences> sampleSequences;

private:
    // Repeat counting: per id the last sequence it was seen in and the last
    // one it was counted for.
    std::vector<uint32_t> stampScratch;

    void computeKmerIds(ReadSequenceWithKmerCache& cache);
    // Counts repeats; true when the reference (the first sequence) repeats
    // a k-mer.
    bool countRepeatedKmers();
    SeqKmerGraph* build(IdFactory& ids, int debugFlags, bool countRepeats);
    void handleReadSequence(SeqKmerGraph& graph, const ReadSequenceWithKmerCache& cache);
    Vertex traceNextKmerNotFound(const ReadSequence& s, uint64_t x) const;
    Vertex addKmerVertex(SeqKmerGraph& graph, uint64_t x);
    void addThreadingEdge(SeqKmerGraph& graph, Vertex v, Vertex u, const ReadSequence& s);
    void propagateCountsBackward(SeqKmerGraph& graph, Vertex v, const char* kmer, int offset, int count);
};

} // namespace GRAPH
