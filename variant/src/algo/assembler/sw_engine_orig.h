// The scalar reference Smith-Waterman engine: full score and traceback
// matrices per call.  It defines the result every engine computes.  It also
// writes the optional capture records (environment variable swcap).
#pragma once

#include <vector>

#include "algo/assembler/smith_waterman.h"

namespace SMITHWATERMAN {

class SWEngineOrig : public SWEngine {
public:
    SWEngine* clone() const override { return new SWEngineOrig(); }
    void alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                            int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) override;
    void init(const char* ref, int refLen, int maxAltLen, const Parameters* param,
              OVERHANG_STRATEGY strategy) override;
    void align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int nextSharedFrom) override;

private:
    const char* ref_ = nullptr;
    int refLen_ = 0;
    const Parameters* param_ = nullptr;
    int strategy_ = 0;
};

// Fill of the score matrix S and the traceback matrix B, (refLen + 1) x
// (altLen + 1) cells row by row.  B holds 0 for a diagonal step, L > 0 for a
// deletion of L reference bases, -L for an insertion of L alt bases.  The
// cutoff variant floors every stored score at 0.
void calculateMatrix(const char* ref, int refLen, const char* alt, int altLen, std::vector<int>& S,
                     std::vector<int>& B, const Parameters& param, OVERHANG_STRATEGY strategy);
void calculateMatrixWithCutoff(const char* ref, int refLen, const char* alt, int altLen, std::vector<int>& S,
                               std::vector<int>& B, const Parameters& param, OVERHANG_STRATEGY strategy);

// Capture level (environment variable swcap, read at start-up): the number
// of aligned alts whose records go to standard output.  Tests may change it.
extern int swCaptureLevel;

// Writes one capture record of an aligned alt to standard output.
void printCapturedAlignment(const char* alt, int altLen, const SWPairwiseAlignmentResult& result);

} // namespace SMITHWATERMAN
