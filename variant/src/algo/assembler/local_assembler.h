// Local assembly of an active region: the reads are turned into candidate
// haplotypes, sequences of the region that differ from the reference by the
// variants the reads support, each with its CIGAR against the reference.
//
// AssemblerBase holds what every local assembler shares (parameters and the
// calling order); HCLocalAssembler threads the reads into a k-mer graph for
// each of a list of k-mer sizes (larger ones when none gives a usable
// graph), prunes the graph, recovers dangling ends, converts it into a
// sequence graph, simplifies that and takes its best reference-to-reference
// paths.
//
// Calling order: construct and set the fields, addReads, runLocalAssembly
// (once), then delete the read list and the assembler.  An assembler belongs
// to one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/assembler/read_sequence_list.h"
#include "algo/assembler/seq_base_graph.h"

struct ReadClip;

// The outcome of one k-mer size.
class AssemblyResult {
public:
    enum AssemblyStatus { FAILED = 0, NO_REFERENCE_ENDS = 1, ASSEMBLED = 2 };

    // Takes the graph; status FAILED or a graph.
    AssemblyResult(AssemblyStatus status, SeqStringGraph* graph);
    ~AssemblyResult();
    AssemblyResult(const AssemblyResult&) = delete;
    AssemblyResult& operator=(const AssemblyResult&) = delete;

    AssemblyStatus status;
    SeqStringGraph* pGraph_;
};

class AssemblerBase {
public:
    virtual ~AssemblerBase() = default;
    // Fills result with the reference haplotype first, then the assembled
    // haplotypes.
    virtual void runLocalAssembly(const GRAPH::ReadSequenceList& reads, const Haplotype& refHaplotype,
                                  AssemblyResultSet& result) = 0;

    // Whether the graph's reference path (its first reference out-edges from
    // the reference source) spells the reference haplotype; a mismatch is
    // logged as a warning.
    static bool sanityCheckReferenceGraph(const SeqStringGraph& graph, const Haplotype& refHaplotype);

    // How much read support a haplotype holds on its own.  Counts are the
    // read sequences' counts (weights).
    struct HapCoverInfo {
        int32_t hapIndex;   // index in the input
        int32_t o_cover;    // reads contained in the haplotype
        int32_t o_distinct; // reads contained in no other haplotype of the input
        int32_t p_distinct; // reads only it held among those left when it was removed
        int32_t p_cover;    // running sum of p_distinct in output order
    };
    // Replaces out by one record per haplotype (NUL-terminated bases), most
    // indispensable first: haplotypes are removed one by one, the one with
    // the least unique support (then the smaller total, then the lower
    // index) first, and listed in reverse order of removal.
    static void evaluateHaps(const GRAPH::ReadSequenceList& reads, const std::vector<const char*>& haps,
                             std::vector<HapCoverInfo>& out);

    // A new read list (owned by the caller) for reads of at least minLength
    // bases, holding the reference haplotype and the given alleles.
    GRAPH::ReadSequenceList* startReadList(const Haplotype& refHaplotype,
                                           const std::vector<const Haplotype*>& activeAlleles, int minLength) const;
    // The two debug lines of read clip i: sample, index, start and name,
    // then the clip's bases and qualities (quals at the read's own offsets).
    static void printReadClip(FILE* out, size_t i, const ReadClip& clip, const char* quals);

    bool graphDebug = false; // dot dumps to files and INFO lines
    int debugLevel = 0;      // bit 4: traces and dumps on standard error
    int minBaseQual = 10;    // read bases below it stay out of the graphs
    int pruneFactor = 2;     // minimum per-sample support kept by pruning
    int maxPruneFactor = 15;
};

class HCLocalAssembler : public AssemblerBase {
public:
    ~HCLocalAssembler() override = default;

    // A new read list (owned by the caller) holding the reference, the given
    // alleles (count 1000) and the clips' stretches of good bases at least
    // minLength long.  With debugOut, lists the clips there.
    GRAPH::ReadSequenceList* addReads(const std::vector<ReadClip>& clips, const Haplotype& refHaplotype,
                                      const std::vector<const Haplotype*>& activeAlleles, FILE* debugOut,
                                      int minLength);
    void runLocalAssembly(const GRAPH::ReadSequenceList& reads, const Haplotype& refHaplotype,
                          AssemblyResultSet& result) override;

    // One result per accepted k-mer size, in the order tried.
    void assembleAtKmerSizes(const GRAPH::ReadSequenceList& reads, const Haplotype& refHaplotype,
                             std::vector<std::unique_ptr<AssemblyResult>>& results);
    // Null when k is rejected (no graph, a cycle, too little complexity).
    AssemblyResult* buildAssemblyGraph(const GRAPH::ReadSequenceList& reads, const Haplotype& refHaplotype, int k,
                                       bool allowLowComplexity, bool acceptRepeatedRefKmers,
                                       bool cycleCheckAfterPruning);
    // Clean-up and simplification of a converted graph (taken); a graph
    // whose simplification does not settle gives a FAILED result with a
    // warning.
    AssemblyResult* finishAssembly(SeqStringGraph* graph, const Haplotype& refHaplotype);
    // Chain collapse, clean-up and simplification of a converted graph.
    AssemblyResult::AssemblyStatus finishSequenceGraph(SeqStringGraph& graph);
    void findBestPaths(const std::vector<SeqStringGraph*>& graphs, const Haplotype& refHaplotype,
                       AssemblyResultSet& result);

    int maxPathsPerGraph = 128;
    bool recoverDanglingEnds = true;
    int danglingMinLength = 4;
    const std::vector<int>* kmerSizes = nullptr; // borrowed
    bool noLargerKmerRetry = false;              // also lets the configured sizes skip the complexity test
    int singleSampleCapacity = 1;
    bool dropUnreachableKmers = true;
    bool stopAtInitialSeqGraph = false;
    bool acceptRepeatedReferenceKmers = false;
    bool cycleCheckAfterPruning = false;
    IdFactory kmerGraphIds;
    IdFactory seqGraphIds;
    bool adaptivePruning = false;
    double pruneInitErr = 0.001;
    double pruneMinLod = 1.0;
    double pruneMinSeedLod = 4.0;
    int pruneMaxVars = 100;

    // The k-mer sizes whose graphs were used for paths, in order (for
    // diagnostics).
    std::vector<int> usedKmerSizes;

private:
    bool dumping() const { return graphDebug || (debugLevel & 4) != 0; }
};
