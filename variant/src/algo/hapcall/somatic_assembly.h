// What the two somatic haplotype callers share in assembling an active
// region: the choice of assemblers by mode and depth, the graph and
// feature-graph assembly, and the trimming of the region to the span of the
// assembled variation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "readdata/interval/interval.h"
#include "readdata/read_clip.h"

class AssemblyResultSet;
class HCLocalAssembler;
class Haplotype;
class Logger;
class MultiKmerAssembler;
struct FeatureGraphOptions;
namespace GRAPH {
class ReadSequenceList;
}

// The feature-graph assembler's settings the callers start from.
FeatureGraphOptions somaticFeatureGraphOptions();

// The settings a caller gives the assemblers of one region.
struct SomaticAssemblySettings {
    int32_t assembleMode = 1; // 0 graph, 1 graph below resampleDepth else feature graph, 2 feature graph, 3 both,
                              // 4 as 1 with the feature graph as fallback; bit 8 multi-k-mer graph
    int32_t resampleDepth = 10000;
    const std::vector<int32_t>* kmerSizes = nullptr;
    int32_t minBaseQual = 10;
    int32_t graphPruneFactor = 2;     // the single-k-mer graph's
    int32_t multiKmerPruneFactor = 2; // the multi-k-mer graph's
    bool adaptivePruning = false;
    double pruneInitErr = 0.001, pruneMinLod = 1.0, pruneMinSeedLod = 4.0;
    int32_t pruneMaxVariants = 100;
    // The single-k-mer graph's shortest dangling branch that is joined back
    // to the reference, and whether its cycle test comes after pruning
    // (so that a cycle of weak edges alone does not reject a k-mer size).
    int32_t danglingMinLength = 4;
    bool cycleCheckAfterPruning = false;
    const FeatureGraphOptions* featureGraph = nullptr;
    // A repeat in the reference can push the k-mer graph past the listed
    // sizes; at such a k-mer the few reads of a low-fraction allele, cut at
    // their poor bases, no longer overlap and their path is pruned.  When
    // set, a graph assembly that had to go past the listed sizes and found
    // no alternate haplotype is followed by the feature-graph assembly.
    bool featureGraphAfterLongKmers = false;
    // Haplotypes carrying the given alleles: the k-mer graph alone
    // assembles, with them among its sequences.
    const std::vector<const Haplotype*>* givenHaplotypes = nullptr;
    Logger* log = nullptr;
};

// The candidate haplotypes of the extended region X into result, from the
// clips at mean depth Q.  afterGraph, when set, runs after the graph
// assembly while its read sequences are alive.  trace (4 or 0) is the
// assemblers' trace flag; with it the region, the choice and the
// haplotypes are written to standard error.
void assembleSomaticRegion(const SomaticAssemblySettings& s, const Interval& X, const Haplotype& refHap,
                           std::vector<ReadClip>& clips, AssemblyResultSet& result, int Q, int trace,
                           const std::function<void(const GRAPH::ReadSequenceList&)>& afterGraph);

// The single-k-mer assembler as a caller's settings set it up.
void setUpSomaticGraph(HCLocalAssembler& a, const SomaticAssemblySettings& s, int trace);

// The multi-k-mer assembler as the somatic callers set it up: their row of
// settings (no re-estimate: the depth stays 10, below the estimate's 200).
void setUpSomaticMultiKmer(MultiKmerAssembler& a, const SomaticAssemblySettings& s, int kMin, int trace);

// The trimming settings of a caller: four paddings and three switches.
struct SomaticTrimSettings {
    int32_t indelPadding = 150, snpPadding = 20, repeatExtra = 75, maxExtension = 25;
    bool useVariationSpan = false, protectIndels = false, deletionSlack = false;
};

// The region cut to the span of the assembled variation (trimmed) and its
// padded span, with the haplotypes cut to the padded span (owned by the
// caller).  paddingLimit >= 0 bounds the padding on each side; below 0 the
// padding follows the repeat-aware rule.  Nothing is set without
// haplotypes.
void trimSomaticRegion(const SomaticTrimSettings& t, const Interval& region, const AssemblyResultSet& result,
                       int paddingLimit, FILE* dbg, Interval& trimmed, Interval& padded,
                       std::vector<Haplotype*>& haplotypes);

// The trace of how the assembler's read sequences sit in the assembled
// haplotypes (result, insertion order) of the extended region X: the log
// line of the haplotype count; per sequence its name, span, count, bases,
// 'r' or '-' for the reference, and (haplotype index, first offset) of every
// haplotype holding it; the number held by none; then the haplotypes' read
// cover, most indispensable first, with their events against refHap.
void traceHaplotypeCover(FILE* out, const Logger& log, const Interval& X, const Haplotype& refHap,
                         const GRAPH::ReadSequenceList& seqs, const AssemblyResultSet& result);
