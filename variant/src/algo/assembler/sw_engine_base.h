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
    uint8_t* dir = nullptr;       // outer x inner direction codes
    int32_t* lastInner = nullptr; // [i + 1] = H(i, inner - 1), i = -1 .. outer - 1
    int32_t* lastOuter = nullptr; // [j + 1] = H(outer - 1, j), j = -1 .. inner - 1
    // Local mode: the best cell (score, then nearest the diagonal, then the
    // smaller reference index, then the smaller alt index); -1 when none.
    int32_t localScore = 0;
    int localI = -1, localJ = -1;
};

// The inputs of one fill.
struct FillInput {
    const uint8_t* outerCodes; // letter index of each outer base
    int outerLen, innerLen;
    int letters;          // profile rows
    int32_t open, extend; // gap scores
    int32_t c0, e0;       // boundary: a leading gap of k bases scores c0 + (k-1)e0
    bool local;           // floor at 0 with start marks
    bool altOuter;        // AR layout
};

class SWEngineBase : public SWEngine {
public:
    void init(const char* ref, int refLen, int maxAltLen, const Parameters* param, OVERHANG_STRATEGY strategy) override;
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
    void alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                            const Parameters& param, OVERHANG_STRATEGY strategy) override;
};

class SWEngineRASSE2 : public SWEngineRA {
public:
    SWEngine* clone() const override { return new SWEngineRASSE2(); }
    void alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                            const Parameters& param, OVERHANG_STRATEGY strategy) override;
};

class SWEngineRASSE4 : public SWEngineRA {
public:
    SWEngine* clone() const override { return new SWEngineRASSE4(); }
    void alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                            const Parameters& param, OVERHANG_STRATEGY strategy) override;
};

// The AR family's batch (init, then align per alt) with the stitch switch
// on.  The vectorised engines keep two sets of kernel row states: forward
// rows from the start of the alt, and backward rows from its end (the same
// kernel over the reversed sequences, giving the best score of the rest of
// an alignment).  Sorted alts share prefixes and suffixes: each align
// computes only the rows between the prefix it shares with the forward rows
// and the suffix it shares with the backward ones, joins the two at one alt
// row, and recovers the traceback of the pairwise alignment from the joins
// by a search over the optimal moves of the backward part.  Results equal
// alignWithReference in every case.  stitch 1 reuses rows, other values
// recompute every row; the scalar engine (and scores outside the 16-bit
// kernel) reuse forward rows only.  The batch state has its own buffers, so
// a pairwise alignment between two aligns of a batch leaves it valid.
class SWEngineAR : public SWEngineBase {
public:
    SWEngine* clone() const override { return new SWEngineAR(); }
    void alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                            const Parameters& param, OVERHANG_STRATEGY strategy) override;
    void init(const char* ref, int refLen, int maxAltLen, const Parameters* param, OVERHANG_STRATEGY strategy) override;
    void align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int nextSharedFrom) override;

protected:
    int level_ = 0; // row kernel of the class: 0 scalar, 1 SSE2, 2 SSE4.1

private:
    void alignForward(const char* alt, int altLen, SWPairwiseAlignmentResult& result);
    void alignStitched(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int nextSharedFrom);
    void runRows(const FillInput& in, const uint8_t* prof, int first, int last, uint8_t* states, uint8_t* dir,
                 int32_t* edge, int32_t* wEdge, bool moves);
    void finishJoined(const char* alt, int altLen, int F, SWPairwiseAlignmentResult& result);

    bool stitched_ = false;
    bool vectorRows_ = false; // this batch runs the vector kernel (exact for its scores)
    int maxAltLen_ = 0;
    int fwdRows_ = 0;    // forward rows valid from earlier alts (the length of prefix_ in use)
    int bwdRows_ = 0;    // backward rows valid from earlier alts (the length of suffix_ in use)
    int prevAltLen_ = 0; // 0: no alt since init
    FillInput batchIn_{}, revIn_{};
    std::vector<int32_t> batchProfile_;       // letters x refLen
    std::vector<int32_t> fwdH_, fwdV_;        // scalar rows: (maxAltLen + 1) x refLen; row 0 the boundary
    std::vector<uint8_t> states_;             // vector rows: (maxAltLen + 1) kernel states, 16-byte aligned inside
    std::vector<uint8_t> bwdStates_;          // backward rows: state k holds the rest after alt row altLen - 1 - k
    std::vector<uint8_t> prof16_, revProf16_; // the kernel's profiles, 16-byte aligned inside
    size_t stride_ = 0;                       // bytes of one kernel state
    std::vector<uint8_t> fwdDir_;             // maxAltLen x refLen direction codes
    std::vector<uint8_t> bwdMoves_;           // maxAltLen x refLen sets of optimal moves of the backward rows
    std::vector<int32_t> edge_;               // [i + 1] = H(i, refLen - 1)
    std::vector<int32_t> bwdEdge_, bwdW_;     // per backward state: its last H and horizontal gap
    std::vector<int32_t> lastRow_;
    std::string prefix_;                    // the alt bases of the kept forward rows
    std::string suffix_;                    // those of the kept backward rows, from the alt's end
    std::vector<uint8_t> codes_, revCodes_; // their letter indexes
    // The join and its search, per align.
    std::vector<int32_t> hJoin_, vJoin_, vLast_, wLast_;
    std::vector<uint8_t> marks_;
    std::vector<int> stack_;
};

class SWEngineARSSE2 : public SWEngineAR {
public:
    SWEngineARSSE2() { level_ = 1; }
    SWEngine* clone() const override { return new SWEngineARSSE2(); }
    void alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                            const Parameters& param, OVERHANG_STRATEGY strategy) override;
};

class SWEngineARSSE4 : public SWEngineAR {
public:
    SWEngineARSSE4() { level_ = 2; }
    SWEngine* clone() const override { return new SWEngineARSSE4(); }
    void alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                            const Parameters& param, OVERHANG_STRATEGY strategy) override;
};

} // namespace SMITHWATERMAN
