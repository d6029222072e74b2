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
    void alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                            const Parameters& param, OVERHANG_STRATEGY strategy) override;
    void init(const char* ref, int refLen, int maxAltLen, const Parameters* param, OVERHANG_STRATEGY strategy) override;
    void align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int nextSharedFrom) override;

private:
    const char* ref_ = nullptr;
    int refLen_ = 0;
    const Parameters* param_ = nullptr;
    int strategy_ = 0;
};

// The affine-gap fill behind the reference engine's matrices: S gets
// (refLen + 1) x (altLen + 1) cells, its edges set by the strategy, and every
// inner cell, row by row, the value that cell(index, diag, del, delLen, ins,
// insLen) returns for it: the diagonal score, and the best deletion (of
// delLen reference bases) and insertion (of insLen alt bases) ending there.
// A gap is extended when that scores at least as well as opening one.
template <class Cell>
void fillAffine(const char* ref, int refLen, const char* alt, int altLen, std::vector<int>& S, const Parameters& param,
                OVERHANG_STRATEGY strategy, Cell&& cell)
{
    constexpr int kLowScore = -1073741824; // -2^30: below every reachable score
    const size_t cols = size_t(altLen) + 1;
    S.assign((size_t(refLen) + 1) * cols, 0);
    if (strategy == END_TO_END || strategy == ANCHOR_START) {
        for (int j = 1; j <= altLen; ++j) S[size_t(j)] = param.w_open + (j - 1) * param.w_extend;
        for (int i = 1; i <= refLen; ++i) S[size_t(i) * cols] = param.w_open + (i - 1) * param.w_extend;
    }
    std::vector<int> bestDel(cols, kLowScore), delLen(cols, 0);
    for (int i = 1; i <= refLen; ++i) {
        int bestIns = kLowScore, insLen = 0;
        int* row = &S[size_t(i) * cols];
        const int* up = row - cols;
        const size_t base = size_t(i) * cols;
        const uint8_t r = uint8_t(ref[i - 1]);
        for (int j = 1; j <= altLen; ++j) {
            const int diag = up[j - 1] + param.score(r, uint8_t(alt[j - 1]));
            const int delOpen = up[j] + param.w_open, delExt = bestDel[size_t(j)] + param.w_extend;
            if (delOpen > delExt) {
                bestDel[size_t(j)] = delOpen;
                delLen[size_t(j)] = 1;
            } else {
                bestDel[size_t(j)] = delExt;
                ++delLen[size_t(j)];
            }
            const int insOpen = row[j - 1] + param.w_open, insExt = bestIns + param.w_extend;
            if (insOpen > insExt) {
                bestIns = insOpen;
                insLen = 1;
            } else {
                bestIns = insExt;
                ++insLen;
            }
            row[j] = cell(base + size_t(j), diag, bestDel[size_t(j)], delLen[size_t(j)], bestIns, insLen);
        }
    }
}

// Fill of the score matrix S and the traceback matrix B, (refLen + 1) x
// (altLen + 1) cells row by row.  B holds 0 for a diagonal step, L > 0 for a
// deletion of L reference bases, -L for an insertion of L alt bases.  The
// cutoff variant floors every stored score at 0.
void calculateMatrix(const char* ref, int refLen, const char* alt, int altLen, std::vector<int>& S, std::vector<int>& B,
                     const Parameters& param, OVERHANG_STRATEGY strategy);
void calculateMatrixWithCutoff(const char* ref, int refLen, const char* alt, int altLen, std::vector<int>& S,
                               std::vector<int>& B, const Parameters& param, OVERHANG_STRATEGY strategy);

// Capture level (environment variable swcap, read at start-up): the number
// of aligned alts whose records go to standard output.  Tests may change it.
extern int swCaptureLevel;

// Writes one capture record of an aligned alt to standard output.
void printCapturedAlignment(const char* alt, int altLen, const SWPairwiseAlignmentResult& result);

} // namespace SMITHWATERMAN
