// Two further aligners: one that reports whether its path crossed a tie
// with a gap or an insertion (alternative path), and one for sequences that
// share long identical ends, which takes the common prefix and suffix as
// matches and aligns only the middle.
#pragma once

#include <cstddef>

#include "algo/assembler/smith_waterman.h"

namespace SMITHWATERMAN {

class SWPairwiseAlignmentWithAlterPath {
public:
    explicit SWPairwiseAlignmentWithAlterPath(OVERHANG_STRATEGY strategy) : strategy(strategy) {}
    virtual ~SWPairwiseAlignmentWithAlterPath() {}
    // The reference engine's alignment; sets alternativePath when the path
    // holds an insertion or a diagonal step that tied with a gap, and
    // markedLongGap when it holds a gap of 1000 bases or more.
    void align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
               const Parameters& param);

    OVERHANG_STRATEGY strategy;
};

class SWPairwiseAlignmentPrefix {
public:
    explicit SWPairwiseAlignmentPrefix(OVERHANG_STRATEGY strategy, bool alterPath = false, bool fallbackToFull = false,
                                       bool boundPrefix = false)
        : strategy(strategy), fallbackToFull(fallbackToFull), boundPrefix(boundPrefix)
    {
        alterPathOptions[0] = alterPathOptions[1] = alterPathOptions[2] = alterPath;
    }
    virtual ~SWPairwiseAlignmentPrefix() {}
    // alignTrimmed, then, with fallbackToFull, the whole sequences again with
    // the engine when any result flag is set.  No substitution matrix.
    void align(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
               const Parameters& param);
    void alignTrimmed(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                      const Parameters& param);

    OVERHANG_STRATEGY strategy;
    bool alterPathOptions[3] = {false, false, false}; // any set: the middle goes through the alternative-path aligner
    bool fallbackToFull;
    bool boundPrefix; // shorten the usable prefix by the length difference

private:
    void alignMiddle(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                     const Parameters& param, OVERHANG_STRATEGY s);
};

// Puts n matches before the CIGAR (non-empty); returns whether its first
// element is an indel whose edge base repeats across it.
bool prependPrefixMatch(Cigar& cigar, size_t n, const char* ref, const char* alt);
// Puts n matches after the CIGAR (non-empty; nothing when n is 0); returns
// whether its last element is an indel whose edge base repeats across it.
// Positions before the start of either sequence never count as equal.
bool appendSuffixMatch(Cigar& cigar, size_t n, const char* ref, size_t refLen, const char* alt, size_t altLen);

} // namespace SMITHWATERMAN
