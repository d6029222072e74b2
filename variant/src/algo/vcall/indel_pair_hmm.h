// The pair-HMM of the pileup caller's indel genotyping: the log10
// likelihood that a read was sequenced from a haplotype, summed over all
// alignments of the read inside the haplotype (match, insertion and
// deletion states; every haplotype position an equally likely start).
//
// Per read position: the base quality sets the match and mismatch priors;
// the insertion and deletion gap-open qualities come from the read's BI/BD
// tags when it has both, else from the length of the homopolymer run the
// base belongs to (45 for runs up to 3, one less per further base, at least
// 30); the gap continuation quality is fixed (10).  The forward recursion
// runs in double precision with each row rescaled, so that long reads with
// many differences do not underflow.
#pragma once

#include <cstdint>
#include <vector>

class Read;

class IndelPairHmm {
public:
    // One read's transition and prior arrays and the rows of the
    // recursion; one per thread.
    struct Work {
        int length = 0;
        const char* bases = nullptr;
        std::vector<double> priorMatch, priorMismatch, mm, gm, mi, ii, md, dd;
        std::vector<double> m0, x0, y0, m1, x1, y1, prior;
        std::vector<char> gapOpen;  // homopolymer gap-open qualities (+33)
    };

    IndelPairHmm(int gapOpen = 45, int gapContinuation = 10);

    // Prepares read query bases [soff, eoff) for compute().
    void prepareRead(const Read& read, int soff, int eoff, Work& w) const;
    // log10 likelihood of the prepared read given the haplotype (length at
    // least 1); the read must have at least one base.
    double compute(Work& w, const char* haplotype, int length) const;

    // Gap-open quality by homopolymer run length 0..19.
    uint8_t gapOpenByRun[20];
    uint8_t gop, gcp;
};
