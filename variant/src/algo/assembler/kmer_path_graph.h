// The k-mer path graph of the multi-k-mer assembler: a compressed k-mer
// graph whose nodes are only the branching k-mers (and the reference's first
// and last k-mer) and whose edges, "paths", carry the whole unbranched
// sequence from the first base of their start k-mer to the last base of
// their end k-mer.  Each node also knows where its k-mer occurs in the
// reference and in the reads (its evidence lists, kept in a pool that is
// reused from one k-mer size to the next).
//
// Every walk here (loop search, indel-length check, path enumeration) keeps
// its own stack, so graph size never threatens the thread's stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "algo/assembler/path_search.h"
#include "algo/assembler/read_sequence_list.h"

namespace GRAPH {

struct KmerNode {
    std::vector<int> inPaths;  // paths ending here, in insertion order
    std::vector<int> outPaths; // paths starting here, in insertion order
    int refEvidence = -1;      // index of the reference occurrence list, -1 none
    int readEvidence = -1;     // index of the read occurrence list, -1 none
    uint32_t isRef : 1 = 0;
    uint32_t not_valid : 1 = 0;       // merged away; keeps its id
    uint32_t uniqueRefSource : 1 = 0; // the reference's first k-mer, once in the reference
    uint32_t uniqueRefSink : 1 = 0;   // the reference's last k-mer, once in the reference
    uint32_t mark : 3 = 0;            // walks: 0 unvisited, 1 in progress, 2 done
    // Position on the reference (first reference occurrence) or inferred
    // along a path; -1 for a new node.  32 bits: regions may be long.
    int32_t pos = -1;
};

struct KmerPath {
    std::string seq; // longer than k
    int start_kmer_id = -1;
    int end_kmer_id = -1;
    bool isRef = false;
    bool not_valid = false; // merged into another path
    bool inLoop = false;    // closes a loop (hasLoop)
};

class KmerPathGraph {
public:
    // findAllPaths keeps at most this many path records by default.
    static constexpr size_t kDefaultMaxPaths = 50000;

    KmerPathGraph() = default;
    virtual ~KmerPathGraph() = default;
    KmerPathGraph(const KmerPathGraph&) = delete;
    KmerPathGraph& operator=(const KmerPathGraph&) = delete;

    // Sets k and drops every node and path; the evidence lists stay for
    // reuse (takeEvidence hands them out again from the first).  ref_source
    // and ref_sink keep their values until the caller sets them.
    void reset(int k);
    // A new node; returns its id.
    int addKmer();
    // Appends a path taking over seq's content (seq is left empty) and lists
    // it last in the start node's outPaths and the end node's inPaths.
    void addPath(int start_kmer_id, int end_kmer_id, std::string& seq, bool isRef);
    // The next evidence list of the pool, emptied and set to size k (a new
    // one when the pool is used up); returns its index.
    int takeEvidence(int k);
    // Reference positions of the reference nodes (first reference
    // occurrence) and the unique-end flags of ref_source and ref_sink.
    void set_refidx_start_end();
    // Whether a path leads back to a node on the current walk; such paths
    // get inLoop.  Every live node is a start.
    bool hasLoop();
    // Whether a non-reference path reachable from ref_source joins two
    // nodes whose positions differ from its length by more than maxDiff.
    bool hasLongIndel(int maxDiff);
    // Joins the in-path and the out-path of every pass-through node (not the
    // reference ends); the merged path keeps the smaller id.
    void mergePaths();
    // Replaces out by every path from each live node without in-paths to a
    // node without out-paths.  False (out empty) when more than maxPaths
    // records would be held at once: the graph has too many paths to list.
    bool findAllPaths(std::vector<HaplotypeInfo>& out, bool verbose, size_t maxPaths = kDefaultMaxPaths) const;
    // Text dump; inconsistencies of the path lists go to standard error.
    void print(FILE* out) const;
    std::string toString() const;

    int liveKmerCount() const;
    int livePathCount() const;

    int k = 0;
    int ref_source = -1;
    int ref_sink = -1;
    std::deque<KmerNode> kmers;
    std::deque<KmerPath> paths;
    // The evidence pool; a list is named by its index.
    std::vector<KmerThreadingInfo> evidence;
    int nextEvidence = 0;
};

} // namespace GRAPH
