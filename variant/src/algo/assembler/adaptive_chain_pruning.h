// Adaptive chain pruning: each end of each chain gets a log10 odds score from
// the reads on the chain, the reads on the competing edges at that vertex
// and an error rate; chains are kept by a best-first expansion from
// well-supported seeds up to a number of variants, first at an assumed error
// rate and then at one estimated from what the first pass dropped.
#pragma once

#include <vector>

#include "algo/assembler/seq_base_graph_util.h"

namespace GRAPH {

// Error rates are kept between these before they are quantised to whole
// phred values (90 and 1): a rate of 0 or 1 would make every score infinite
// or undefined.
constexpr double kMinChainErrorRate = 1e-9;
constexpr double kMaxChainErrorRate = 0.79;

// The rate the selection works with: the clamped rate quantised to a whole
// phred value, 10^(-q/10).
double quantizedErrorRate(double errorRate);

// Log10 odds that an end with `multiplicity` reads against
// `otherMultiplicity` reads on the competing edges is real at errorRate.
double chainLod(int otherMultiplicity, int multiplicity, double errorRate);

// The chain with the largest edge multiplicity (then more edges, then the
// larger first k-mer); null for no chains.  The graph holds the chains'
// edges.
const Chain* pickSeedChain(const SeqKmerGraph& graph, const std::vector<Chain>& chains);

// One selection pass: appends to out, in list order, the chains it does not
// keep.
void selectChains(SeqKmerGraph& graph, const std::vector<Chain>& chains, int maxVariants, double errorRate,
                  double minLod, double minSeedLod, std::vector<const Chain*>& out);

// The whole step: removes the edges of the chains the second pass does not
// keep (except chains with a reference edge), then isolated vertices.
void pruneChainsAdaptive(SeqKmerGraph& graph, int maxVariants, double initialErrorRate, double minLod,
                         double minSeedLod);

} // namespace GRAPH
