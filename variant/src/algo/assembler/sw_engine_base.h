// The table-driven engines: RA (reference outer, alt inner) and AR (alt
// outer, reference inner), each scalar (32-bit) and vectorised (8 lanes of
// 16 bits, SSE2 or SSE4.1/SSSE3).  They keep one row of scores and one byte
// of direction per cell in a work buffer that grows and is reused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/smith_waterman.h"

namespace SMITHWATERMAN {

// What a fill leaves for the end-cell choice and the traceback.  Rows are
// the outer sequence (index i), columns the inner one (index j).
struct FillOutput {
    uint8_t* dir = nullptr;        // outer x inner direction codes
    int32_t* lastInner = nullptr;  // [i + 1] = H(i, inner - 1), i = -1 .. outer - 1
    int32_t* lastOuter = nullptr;  // [j + 1] = H(outer - 1, j), j = -1 .. inner - 1
    // Local mode: the best cell (score, then nearest the diagonal, then the
    // smaller reference index, then the smaller alt index); -1 when none.
    int32_t localScore = 0;
    int localI = -1, localJ = -1;
};

// The inputs of one fill.
struct FillInput {
    const uint8_t* outerCodes;  // letter index of each outer base
    int outerLen, innerLen;
    int letters;                // profile rows
    int32_t open, extend;       // gap scores
    int32_t c0, e0;             // boundary: a leading gap of k bases scores c0 + (k-1)e0
    bool local;                 // floor at 0 with start marks
    bool altOuter;              // AR layout
};

class SWEngineBase : public SWEngine {
public:
    void init(const char* ref, int refLen, int maxAltLen, const Parameters* param,
              OVERHANG_STRATEGY strategy) override;
    void align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int nextSharedFrom) override;

protected:
    // One complete alignment with the layout of the family and the fill of
    // the class (vectorised when vectorFill is set).
    void alignTable(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                    const Parameters& param, OVERHANG_STRATEGY strategy, bool altOuter, int vectorLevel);

    const char* ref_ = nullptr;
    int refLen_ = 0;
    const Parameters* param_ = nullptr;
    OVERHANG_STRATEGY strategy_ = CLIP_OVERHANG;
    std::vector<uint8_t> work_;
};

class SWEngineRA : public SWEngineBase {
public:
    SWEngine* clone() const override { return new SWEngineRA(); }
    void alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                            int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) override;
};

class SWEngineRASSE2 : public SWEngineRA {
public:
    SWEngine* clone() const override { return new SWEngineRASSE2(); }
    void alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                            int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) override;
};

class SWEngineRASSE4 : public SWEngineRA {
public:
    SWEngine* clone() const override { return new SWEngineRASSE4(); }
    void alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                            int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) override;
};

// The AR family's batch (init, then align per alt): with the stitch switch
// on, the rows of each alt are kept, and the next alt recomputes only the
// rows after the prefix it shares with the previous one (stitch 1; other
// values recompute every row).  The vectorised engines keep each row's
// kernel state, so the rows of a batch are computed by the vector kernel.
// The batch state has its own buffers, so a pairwise alignment between two
// aligns of a batch leaves it valid.
class SWEngineAR : public SWEngineBase {
public:
    SWEngine* clone() const override { return new SWEngineAR(); }
    void alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                            int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) override;
    void init(const char* ref, int refLen, int maxAltLen, const Parameters* param,
              OVERHANG_STRATEGY strategy) override;
    void align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int nextSharedFrom) override;

protected:
    int level_ = 0;  // row kernel of the class: 0 scalar, 1 SSE2, 2 SSE4.1

private:
    bool stitched_ = false;
    bool vectorRows_ = false;  // this batch runs the vector kernel (exact for its scores)
    int maxAltLen_ = 0;
    int fwdRows_ = 0;     // rows valid from earlier alts (the length of prefix_ in use)
    int prevAltLen_ = 0;  // 0: no alt since init
    FillInput batchIn_{};
    std::vector<int32_t> batchProfile_;  // letters x refLen
    std::vector<int32_t> fwdH_, fwdV_;   // scalar rows: (maxAltLen + 1) x refLen; row 0 the boundary
    std::vector<uint8_t> states_;        // vector rows: (maxAltLen + 1) kernel states, 16-byte aligned inside
    std::vector<uint8_t> prof16_;        // the kernel's profile, 16-byte aligned inside
    size_t stride_ = 0;                  // bytes of one kernel state
    std::vector<uint8_t> fwdDir_;        // maxAltLen x refLen direction codes
    std::vector<int32_t> edge_;          // [i + 1] = H(i, refLen - 1)
    std::vector<int32_t> lastRow_;
    std::string prefix_;                 // the alt bases of the kept rows
    std::vector<uint8_t> codes_;         // their letter indexes
};

class SWEngineARSSE2 : public SWEngineAR {
public:
    SWEngineARSSE2() { level_ = 1; }
    SWEngine* clone() const override { return new SWEngineARSSE2(); }
    void alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                            int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) override;
};

class SWEngineARSSE4 : public SWEngineAR {
public:
    SWEngineARSSE4() { level_ = 2; }
    SWEngine* clone() const override { return new SWEngineARSSE4(); }
    void alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                            int altLen, const Parameters& param, OVERHANG_STRATEGY strategy) override;
};

} // namespace SMITHWATERMAN
