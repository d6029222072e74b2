// The multi-k-mer assembler: the reads are threaded once, at the smallest
// k-mer size, into a graph with one vertex per distinct k-mer; the pruned
// graph is compressed into a k-mer path graph, which then grows one base of
// k at a time (each step derives the graph for k + 1 from the graph for k
// and the reference and read occurrences of its k-mers) until it is free of
// loops and long indels and further growth can no longer change its shape.
// The haplotypes are read off the final graph and given CIGARs either
// directly against the reference or by co-alignment, each haplotype placed
// against one built before it.
//
// Calling order: construct, setUp with the caller's row of settings
// (germlineSetup or somaticSetup), setEstimateParam (the germline callers:
// their estimate block and the region's depth), downsampleReadClips (the
// germline callers), addReads, the final prune factor and debug level,
// runLocalAssembly (once), then delete the read list and the assembler.
#pragma once

#include <cstdio>
#include <memory>
#include <vector>

#include "algo/assembler/estimate_param.h"
#include "algo/assembler/local_assembler.h"
#include "algo/assembler/path_search.h"

struct ReadClip;

namespace GRAPH {
class KmerPathGraph;
class ReadSequenceKmerGraphBuilder;
} // namespace GRAPH

// The settings a caller gives the assembler before its reads.  The two
// kinds of callers differ: the germline haplotype callers keep few
// haplotypes (16) from large graphs (100000 branching k-mers) and take
// cleaning and co-alignment from their options; the somatic callers keep
// many haplotypes (128) from small graphs (500) and always co-align.
struct MultiKmerSetup {
    int debugLevel = 0;
    int minBaseQual = 10;
    int pruneFactor = 2;
    int minKmerSize = 10; // the largest k-mer size starts equal
    int haplotypeSelectLimit = 16;
    int maxNonPathVertexNum = 100000;
    int minDp = 10; // the depth of the re-estimate until setEstimateParam
    double cleanThreshold = 0.0;
    bool cleanNocallBase = false;
    bool realignDanglingHaps = false;
    bool coalignHap = false;

    // The germline callers: prune factor 2 until their own replaces it
    // after addReads; with cleanNocallBase, mismatches are cleaned at loci
    // whose activity value is 90 or more (the inactive ones); dangling
    // haplotypes are realigned when breakends are called.
    static MultiKmerSetup germline(int minBaseQual, int kMin, bool cleanNocallBase, bool breakends, bool coalignHap);
    static MultiKmerSetup somatic(int minBaseQual, int pruneFactor, int kMin, int debugLevel);
};

class MultiKmerAssembler : public AssemblerBase {
public:
    // The outcome of the path-graph assembly.
    struct PathGraphAssembly {
        AssemblyResult::AssemblyStatus status = AssemblyResult::FAILED;
        std::unique_ptr<GRAPH::KmerPathGraph> graph;
        std::vector<HaplotypeInfo> isolated; // k-mer sequences left without paths during growth
    };

    MultiKmerAssembler();
    ~MultiKmerAssembler() override;

    // Applies a caller's settings; the rest of the fields become what every
    // caller gives (no graph dumps, maxPruneFactor 15, longIndelLength 100,
    // the default estimate block).
    void setUp(const MultiKmerSetup& s);
    void setEstimateParam(const EstimateParam& param, int minDp);

    // As HCLocalAssembler::addReads; activity holds one value per reference
    // position from the reference haplotype's start.  With cleanNocallBase,
    // read bases that differ from the reference where the activity is at
    // least cleanThreshold get quality 0 (and so split the read).
    GRAPH::ReadSequenceList* addReads(const std::vector<ReadClip>& clips, const Haplotype& refHaplotype,
                                      const std::vector<const Haplotype*>& activeAlleles, FILE* debugOut, int minLength,
                                      const std::vector<double>& activity);
    void runLocalAssembly(const GRAPH::ReadSequenceList& reads, const Haplotype& refHaplotype,
                          AssemblyResultSet& result) override;

    // Raises minKmerSize while the depth allows and then, if it reached
    // 0.6 x avgReadLen, the prune factor (up to maxPruneFactor).
    void estimateParameter(int avgReadLen);
    PathGraphAssembly assemblePathGraph(const GRAPH::ReadSequenceList& reads, const Haplotype& refHaplotype);
    // Builds the graph for prev.k + 1 into next; resolved lets every
    // connection through a vertex with one in-path or one out-path stand.
    void fixupKmerPathGraph(const GRAPH::KmerPathGraph& prev, GRAPH::KmerPathGraph& next,
                            std::vector<HaplotypeInfo>& isolated, bool resolved, bool verbose, int K);
    void extractHaplotypes(PathGraphAssembly& assembly, const Haplotype& refHaplotype, AssemblyResultSet& result,
                           const GRAPH::ReadSequenceList& reads);
    // Rewrites hap's CIGAR so that every stretch of differences between two
    // matching bases has one form (M then D or I; a leading or trailing
    // stretch becomes a soft clip and moves the start).
    static void normalizeHapCigar(const Haplotype& refHaplotype, Haplotype& hap);

    int minKmerSize = 10;
    int maxKmerSize = 10;
    int longIndelLength = 100;
    int haplotypeSelectLimit = 16;
    int maxNonPathVertexNum = 100000;
    int minDp = 0;
    EstimateParam estimate;
    double cleanThreshold = 0.0;
    bool cleanNocallBase = false;
    bool realignDanglingHaps = false;
    bool coalignHap = false;
    // Path graphs with more source-to-end paths than this are not listed:
    // the region keeps only the reference haplotype (with a warning).
    size_t maxPathCount = 50000;

    // K-mer size of the final path graph (0 when none was built).
    int finalKmerSize = 0;

private:
    bool verbose() const { return graphDebug || (debugLevel & 4) != 0; }
    bool debug() const { return (debugLevel & 4) != 0; }
    void convertKmerGraphToKmerPathGraph(const GRAPH::SeqKmerGraph& kmerGraph, GRAPH::KmerPathGraph& pathGraph,
                                         const GRAPH::ReadSequenceKmerGraphBuilder& builder, size_t kmerCount);
    void selectHaplotype(std::vector<HaplotypeInfo>& paths, const Haplotype& refHaplotype,
                         const GRAPH::ReadSequenceList& reads);
    void computeCigar(std::vector<HaplotypeInfo>& paths, const Haplotype& refHaplotype, AssemblyResultSet& result);
    void computeCigarIterative(std::vector<HaplotypeInfo>& paths, const Haplotype& refHaplotype,
                               AssemblyResultSet& result);

    IdFactory kmerGraphIds;
};
