// The pair-HMM engine of the pileup caller's indel genotyping: the log10
// likelihood that a read was sequenced from a haplotype, summed over all
// alignments of the read inside the haplotype (match, insertion and
// deletion states; every haplotype position an equally likely start).
//
// The read side is the pair-HMM's IndelModel (pair_hmm_model.h), which hands
// over each position's base, gap-open and gap continuation qualities through
// setTransition.  Unlike the haplotype callers' engines this one recurses
// forward only, in double precision, with each row rescaled, so that long
// reads with many differences do not underflow; it keeps no haplotype cache.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/hapcall/pair_hmm.h"

class IndelPairHMM : public PairHMM::Engine {
public:
    IndelPairHMM() = default;

    void init(int maxReadLen, int maxHapLen, int scratchBytes) override;
    void setTransition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual, uint8_t gcp) override;
    // The haplotype may be longer than init's maxHapLen (the rows grow); the
    // read must have at least one base, the haplotype too.
    double compute(int readLen, const char* read, int hapLen, const char* hap, bool debug) override;

private:
    // Per read position.
    std::vector<double> priorMatch, priorMismatch, mm, gm, mi, ii, md, dd;
    // Two rows of the recursion per state, and the row's emission priors.
    std::vector<double> m0, x0, y0, m1, x1, y1, prior;
};
