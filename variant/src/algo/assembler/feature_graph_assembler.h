// The feature-graph assembler: candidate haplotypes of one active region
// built without a k-mer graph, from the alleles the reads show at each locus
// and the way the reads link alleles of different loci.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/assembler/haplotype.h"

struct ReadClip;

// The callers' settings (one record in each caller's algo object).
struct FeatureGraphOptions {
    int32_t minReadLen = 10;               // minimum used query length of a read clip
    int32_t minMapQual = 20;               // minimum mapping quality of a read
    int32_t fg_min_base_qual = 15;         // a base counts only with a quality above this
    int32_t fg_min_depth = 0;              // minimum depth of a locus
    int32_t fg_min_indel_support = 2;      // minimum count of an allele that is not one letter
    double fg_min_indel_ratio = 0.01;      // ... and its minimum count / depth
    int32_t fg_min_snp_support = 2;        // minimum count of a one-letter allele
    double fg_min_snp_ratio = 0.01;        // ... and its minimum count / depth
    int32_t fg_min_scaffold_support = 0;   // minimum reads per scaffold
    int32_t fg_max_haplotype = 128;        // colours turned into haplotypes
    bool computeCigar = true;              // CIGARs by alignment to the reference
    bool fg_extend_softclip = false;       // place soft-clipped ends by realignment
    int32_t fg_extend_softclip_thresh = 0; // minimum realignment score per clip letter
};

class FeatureGraphAssembler {
public:
    FeatureGraphAssembler(const FeatureGraphOptions* options, int32_t debugFlags)
        : options(options), debugFlags(debugFlags)
    {}
    virtual ~FeatureGraphAssembler() {}

    // Adds to out (which may hold other assemblers' haplotypes already) the
    // reference haplotype and every distinct candidate, in haplotypeBefore
    // order.  refHaplotype's loc is the window, its bases the window's
    // reference.
    void assemble(const Haplotype& refHaplotype, const std::vector<ReadClip>& reads, AssemblyResultSet* out) const;

    const FeatureGraphOptions* options; // borrowed
    int32_t debugFlags;                 // 4: diagnostics on standard error
};

// The order of candidate haplotypes: the reference first, then the larger
// score in millionths (truncated), then the shorter, then the smaller bases.
// The score is compared in 64 bits so that colours supported by thousands of
// reads keep their order.
bool haplotypeBefore(const Haplotype* a, const Haplotype* b);
