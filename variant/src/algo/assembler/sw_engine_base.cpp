#include "algo/assembler/sw_engine_base.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/invariant.h"
#include "algo/assembler/sw_kernel.h"

namespace SMITHWATERMAN {

namespace {

constexpr const char* kDefaultAlphabet = "ACGTN";

// Letter index of a byte with the parameters' alphabet (or "ACGTN").
inline uint8_t letterCode(const Parameters& p, uint8_t c)
{
    return p.letterIndex != nullptr ? p.letterIndex[c] : baseCodeTable[c];
}

// Whether cell a is a better local end than cell b (score, then nearer the
// diagonal, then smaller reference index, then smaller alt index).
bool betterLocal(int32_t sa, int ra, int aa, int32_t sb, int rb, int ab)
{
    if (sa != sb) return sa > sb;
    const int da = std::abs(ra - aa), db = std::abs(rb - ab);
    if (da != db) return da < db;
    if (ra != rb) return ra < rb;
    return aa < ab;
}

int profileLetters(const Parameters& p) { return p.alphabet != nullptr && p.letterIndex != nullptr ? p.dim : 5; }

// One row per letter of the alphabet ("ACGTN" without one), one entry per
// inner base: match or mismatch against the letter, or the matrix entry.
void buildProfile(const Parameters& p, const char* inner, int nN, bool altOuter, int32_t* profile)
{
    const bool custom = p.alphabet != nullptr && p.letterIndex != nullptr;
    const char* alphabet = custom ? p.alphabet : kDefaultAlphabet;
    const int letters = profileLetters(p);
    const bool matrix = custom && p.w_matrix != nullptr;
    for (int l = 0; l < letters; ++l) {
        int32_t* row = profile + size_t(l) * size_t(nN);
        for (int j = 0; j < nN; ++j) {
            const uint8_t c = uint8_t(inner[j]);
            if (matrix) {
                const int code = letterCode(p, c);
                row[j] = altOuter ? p.w_matrix[code * p.dim + l] : p.w_matrix[l * p.dim + code];
            } else {
                row[j] = c == uint8_t(alphabet[l]) ? p.w_match : p.w_mismatch;
            }
        }
    }
}

FillInput fillInput(const Parameters& p, OVERHANG_STRATEGY strategy, int nO, int nN, bool altOuter)
{
    FillInput in;
    in.outerCodes = nullptr;
    in.outerLen = nO;
    in.innerLen = nN;
    in.letters = profileLetters(p);
    in.open = p.w_open;
    in.extend = p.w_extend;
    const bool anchored = strategy == END_TO_END || strategy == ANCHOR_START;
    in.c0 = anchored ? p.w_open : 0;
    in.e0 = anchored ? p.w_extend : 0;
    in.local = strategy == LOCAL_CUTOFF;
    in.altOuter = altOuter;
    return in;
}

} // namespace

void scalarRow(const FillInput& in, const int32_t* prof, int i, const int32_t* Hprev, const int32_t* Vin, int32_t* Hout,
               int32_t* Vout, uint8_t* dir, FillOutput* local)
{
    const int nN = in.innerLen;
    int32_t diagPrev = i == 0 ? 0 : in.c0 + (i - 1) * in.e0;
    int32_t W = in.c0 + i * in.e0 + in.open;
    for (int j = 0; j < nN; ++j) {
        const int32_t diag = diagPrev + prof[j];
        diagPrev = Hprev[j];
        const int32_t V = Vin[j];
        // The insertion gap is compared first: horizontal in RA, vertical in AR.
        const int32_t g1 = in.altOuter ? V : W, g2 = in.altOuter ? W : V;
        int32_t h = diag;
        int b = 0;
        if (g1 > h) {
            h = g1;
            b = 1;
        }
        if (g2 > h) {
            h = g2;
            b = b == 1 ? 2 : 3;
        }
        int z = 0;
        if (in.local && h <= 0) {
            h = 0;
            z = 1;
        }
        const int32_t open = h + in.open;
        const int e = open > V + in.extend;
        Vout[j] = e ? open : V + in.extend;
        const int f = open > W + in.extend;
        W = f ? open : W + in.extend;
        Hout[j] = h;
        dir[j] = uint8_t(b ^ (7 * e) ^ (15 * f) ^ (31 * z));
        if (local != nullptr && h > 0) {
            const int r = in.altOuter ? j : i, a = in.altOuter ? i : j;
            const int rb = in.altOuter ? local->localJ : local->localI;
            const int ab = in.altOuter ? local->localI : local->localJ;
            if (betterLocal(h, r, a, local->localScore, rb, ab)) {
                local->localScore = h;
                local->localI = i;
                local->localJ = j;
            }
        }
    }
}

void scalarFill(const FillInput& in, const int32_t* profile, int32_t* scratch, FillOutput& out)
{
    const int nO = in.outerLen, nN = in.innerLen;
    int32_t* Hrow = scratch;
    int32_t* Vrow = scratch + nN;
    for (int j = 0; j < nN; ++j) {
        Hrow[j] = in.c0 + j * in.e0;
        Vrow[j] = Hrow[j] + in.open;
    }
    out.lastInner[0] = in.c0 + (nN - 1) * in.e0;
    out.lastOuter[0] = in.c0 + (nO - 1) * in.e0;
    out.localScore = 0;
    out.localI = out.localJ = -1;
    for (int i = 0; i < nO; ++i) {
        scalarRow(in, profile + size_t(in.outerCodes[i]) * size_t(nN), i, Hrow, Vrow, Hrow, Vrow,
                  out.dir + size_t(i) * size_t(nN), in.local ? &out : nullptr);
        out.lastInner[i + 1] = Hrow[nN - 1];
    }
    for (int j = 0; j < nN; ++j) out.lastOuter[j + 1] = Hrow[j];
}

// The clipped or kept alt bases after the end cell.
void putTrailing(Cigar& cigar, OVERHANG_STRATEGY strategy, int altLen, int ea)
{
    const int t = altLen - 1 - ea;
    if (t <= 0) return;
    if (strategy == CLIP_OVERHANG || strategy == LOCAL_CUTOFF) cigar.appendCigarOp(t, CigarOperator::S);
    if (strategy == KEEP_OVERHANG) cigar.appendCigarOp(t, CigarOperator::M);
}

// The traceback over the direction codes from outer/inner position (i, j)
// in state s (0 at H, 1 inside the vertical gap, 2 inside the horizontal
// one), then the leading elements, the reversal and the result fields.
void traceAndFinish(SWPairwiseAlignmentResult& result, const uint8_t* dirCodes, int refLen, int altLen,
                    OVERHANG_STRATEGY strategy, bool altOuter, int i, int j, int s, int er, int ea, int32_t score)
{
    const int nN = altOuter ? refLen : altLen;
    Cigar& cigar = *result.cigar;
    auto put = [&](uint8_t op, int n) {
        if (n > 0) cigar.appendCigarOp(n, op);
    };
    const uint8_t* table = altOuter ? directionTableB : directionTableA;
    const uint8_t verticalOp = altOuter ? CigarOperator::I : CigarOperator::D;
    const uint8_t horizontalOp = altOuter ? CigarOperator::D : CigarOperator::I;
    while (i >= 0 && j >= 0) {
        const uint8_t code = dirCodes[size_t(i) * size_t(nN) + size_t(j)];
        if (code & 0x10) break; // start mark of a local alignment
        const uint8_t entry = table[code & 15];
        if (altOuter && swVerbose != 0)
            std::fprintf(stderr, "  %3d,%3d %d %c|%c|%c\n", i, j, s, "MID."[(entry >> 4) & 3], "MID."[(entry >> 2) & 3],
                         "MID."[entry & 3]);
        int m = (entry >> (2 * s)) & 3;
        if (m == 0 && s != 0) m = entry & 3;
        if (m == 0) {
            put(CigarOperator::M, 1);
            --i;
            --j;
        } else if (m == 1) {
            put(verticalOp, 1);
            --i;
        } else {
            put(horizontalOp, 1);
            --j;
        }
        s = m;
    }
    const int r = altOuter ? j : i, a = altOuter ? i : j;
    if (strategy == END_TO_END || strategy == ANCHOR_START) {
        if (r >= 0) put(CigarOperator::D, r + 1);
        if (a >= 0) put(CigarOperator::I, a + 1);
        result.refStart = 0;
    } else if (strategy == KEEP_OVERHANG) {
        put(CigarOperator::M, a + 1);
        result.refStart = r - a;
    } else {
        put(CigarOperator::S, a + 1);
        result.refStart = r < 0 ? 0 : r + 1;
    }
    std::reverse(cigar.begin(), cigar.end());
    result.score = score;
    result.refEnd = er + 1;
    result.altEnd = ea + 1;
}

void finishTable(SWPairwiseAlignmentResult& result, const FillOutput& out, int refLen, int altLen,
                 OVERHANG_STRATEGY strategy, bool altOuter)
{
    // End cell, as (ref index, alt index); -1 is the boundary before the first base.
    auto altEndValue = [&](int r) { return altOuter ? out.lastOuter[r + 1] : out.lastInner[r + 1]; };
    auto refEndValue = [&](int a) { return altOuter ? out.lastInner[a + 1] : out.lastOuter[a + 1]; };
    int er, ea;
    int32_t score;
    if (strategy == END_TO_END) {
        er = refLen - 1;
        ea = altLen - 1;
        score = altEndValue(er);
    } else if (strategy == LOCAL_CUTOFF) {
        er = altOuter ? out.localJ : out.localI;
        ea = altOuter ? out.localI : out.localJ;
        score = out.localScore;
    } else {
        er = -1;
        ea = altLen - 1;
        score = altEndValue(-1);
        for (int r = 0; r < refLen; ++r)
            if (altEndValue(r) >= score) {
                score = altEndValue(r);
                er = r;
            }
        if (strategy != ANCHOR_START) {
            for (int a = -1; a < altLen; ++a) {
                const int32_t v = refEndValue(a);
                if (v > score || (v == score && std::abs(refLen - 1 - a) < std::abs(er - ea))) {
                    score = v;
                    er = refLen - 1;
                    ea = a;
                }
            }
        }
    }

    putTrailing(*result.cigar, strategy, altLen, ea);
    const int i = altOuter ? ea : er, j = altOuter ? er : ea;
    traceAndFinish(result, out.dir, refLen, altLen, strategy, altOuter, i, j, 0, er, ea, score);
}

void SWEngineBase::init(const char* ref, int refLen, int /*maxAltLen*/, const Parameters* param,
                        OVERHANG_STRATEGY strategy)
{
    ref_ = ref;
    refLen_ = refLen;
    param_ = param;
    strategy_ = strategy;
}

void SWEngineBase::align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int /*nextSharedFrom*/)
{
    alignWithReference(result, ref_, refLen_, alt, altLen, *param_, strategy_);
}

void SWEngineBase::alignTable(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                              int altLen, const Parameters& p, OVERHANG_STRATEGY strategy, bool altOuter,
                              int vectorLevel)
{
    RV_INVARIANT(refLen > 0);
    RV_INVARIANT(altLen > 0);
    const char* outer = altOuter ? alt : ref;
    const char* inner = altOuter ? ref : alt;
    const int nO = altOuter ? altLen : refLen, nN = altOuter ? refLen : altLen;
    const FillInput base = fillInput(p, strategy, nO, nN, altOuter);
    FillInput in = base;
    const int letters = in.letters;

    // Work buffer: profile, H and V rows, end values, codes, directions, then
    // the vectorised kernel's scratch.
    const size_t profBytes = size_t(letters) * size_t(nN) * 4;
    const size_t rowBytes = 2 * size_t(nN) * 4;
    const size_t endBytes = (size_t(nO) + size_t(nN) + 2) * 4;
    const size_t dirBytes = size_t(nO) * size_t(nN) + 16;
    const size_t codeBytes = (size_t(nO) + 3) & ~size_t(3);
    const size_t fixed = profBytes + rowBytes + endBytes + codeBytes + dirBytes;
    const size_t vecBytes = vectorLevel > 0 ? vectorScratchBytes(in) : 0;
    if (work_.size() < fixed + vecBytes) work_.resize(fixed + vecBytes);
    uint8_t* w = work_.data();
    int32_t* profile = reinterpret_cast<int32_t*>(w);
    int32_t* rows = reinterpret_cast<int32_t*>(w + profBytes);
    FillOutput out;
    out.lastInner = reinterpret_cast<int32_t*>(w + profBytes + rowBytes);
    out.lastOuter = out.lastInner + nO + 1;
    uint8_t* codes = w + profBytes + rowBytes + endBytes;
    out.dir = codes + codeBytes;
    uint8_t* vecScratch = w + fixed;

    buildProfile(p, inner, nN, altOuter, profile);
    for (int i = 0; i < nO; ++i) codes[i] = letterCode(p, uint8_t(outer[i]));
    in.outerCodes = codes;

    if (vectorLevel > 0 && vectorFillExact(in, profile)) {
        if (vectorLevel == 2)
            vectorFillSse4(in, profile, vecScratch, out);
        else
            vectorFillSse2(in, profile, vecScratch, out);
    } else {
        scalarFill(in, profile, rows, out);
    }

    finishTable(result, out, refLen, altLen, strategy, altOuter);
}

void SWEngineRA::alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                                    int altLen, const Parameters& param, OVERHANG_STRATEGY strategy)
{
    alignTable(result, ref, refLen, alt, altLen, param, strategy, false, 0);
}

void SWEngineRASSE2::alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                                        int altLen, const Parameters& param, OVERHANG_STRATEGY strategy)
{
    alignTable(result, ref, refLen, alt, altLen, param, strategy, false, 1);
}

void SWEngineRASSE4::alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                                        int altLen, const Parameters& param, OVERHANG_STRATEGY strategy)
{
    alignTable(result, ref, refLen, alt, altLen, param, strategy, false, 2);
}

void SWEngineAR::alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                                    int altLen, const Parameters& param, OVERHANG_STRATEGY strategy)
{
    alignTable(result, ref, refLen, alt, altLen, param, strategy, true, 0);
}

void SWEngineARSSE2::alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                                        int altLen, const Parameters& param, OVERHANG_STRATEGY strategy)
{
    alignTable(result, ref, refLen, alt, altLen, param, strategy, true, 1);
}

void SWEngineARSSE4::alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                                        int altLen, const Parameters& param, OVERHANG_STRATEGY strategy)
{
    alignTable(result, ref, refLen, alt, altLen, param, strategy, true, 2);
}

namespace {

uint8_t* aligned16(std::vector<uint8_t>& v)
{
    return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(v.data()) + 15) & ~uintptr_t(15));
}

} // namespace

void SWEngineAR::init(const char* ref, int refLen, int maxAltLen, const Parameters* param, OVERHANG_STRATEGY strategy)
{
    SWEngineBase::init(ref, refLen, maxAltLen, param, strategy);
    // (The search of a batch numbers its nodes in an int.)
    stitched_ = stitchMode != 0 && strategy != LOCAL_CUTOFF && ref != nullptr && param != nullptr && refLen > 0 &&
                maxAltLen > 0 && (int64_t(maxAltLen) + 1) * refLen < INT32_MAX / 4;
    prevAltLen_ = fwdRows_ = bwdRows_ = 0;
    maxAltLen_ = maxAltLen;
    if (!stitched_) return;
    batchIn_ = fillInput(*param, strategy, 0, refLen, true);
    const size_t cols = size_t(refLen), rows = size_t(maxAltLen) + 1;
    batchProfile_.resize(size_t(batchIn_.letters) * cols);
    buildProfile(*param, ref, refLen, true, batchProfile_.data());
    // The kernel also runs over the reversed sequences for the rest of an
    // alignment, which ends where the strategy lets it: on the last alt row
    // (ANCHOR_START), also on the last reference column (the clipping
    // strategies), or at the last cell after trailing gaps (END_TO_END).
    std::vector<int32_t> revProfile;
    vectorRows_ = level_ > 0 && vectorFillExact(batchIn_, batchProfile_.data());
    if (vectorRows_) {
        const bool e2e = strategy == END_TO_END, anchored = e2e || strategy == ANCHOR_START;
        revIn_ = batchIn_;
        revIn_.c0 = anchored ? param->w_open : 0; // trailing insertions
        revIn_.e0 = anchored ? param->w_extend : 0;
        std::string rev(ref, size_t(refLen));
        std::reverse(rev.begin(), rev.end());
        revProfile.resize(batchProfile_.size());
        buildProfile(*param, rev.data(), refLen, true, revProfile.data());
        vectorRows_ = vectorFillExact(revIn_, revProfile.data());
    }
    // The vector kernel writes whole blocks of 8 codes: slack after the last row.
    fwdDir_.resize(size_t(maxAltLen) * cols + 16);
    edge_.resize(rows);
    lastRow_.resize(cols + 1);
    prefix_.resize(size_t(maxAltLen));
    codes_.resize(size_t(maxAltLen));
    edge_[0] = batchIn_.c0 + (refLen - 1) * batchIn_.e0;
    if (vectorRows_) {
        stride_ = vectorStateBytes(batchIn_);
        states_.resize(rows * stride_ + 15);
        prof16_.resize(vectorProfileBytes(batchIn_) + 15);
        // Row 0 holds the boundary above the first alt base.
        vectorPrepare(batchIn_, batchProfile_.data(), aligned16(prof16_), aligned16(states_), batchIn_.c0, batchIn_.e0);
        // Backward state 0: the rest after the last alt base, a trailing
        // deletion (END_TO_END) or nothing.
        const bool e2e = strategy == END_TO_END;
        bwdStates_.resize(rows * stride_ + 15);
        revProf16_.resize(prof16_.size());
        vectorPrepare(revIn_, revProfile.data(), aligned16(revProf16_), aligned16(bwdStates_), e2e ? param->w_open : 0,
                      e2e ? param->w_extend : 0);
        bwdMoves_.resize(size_t(maxAltLen) * cols + 16);
        bwdEdge_.resize(rows);
        bwdW_.resize(rows);
        suffix_.resize(size_t(maxAltLen));
        revCodes_.resize(size_t(maxAltLen));
        hJoin_.resize(cols);
        vJoin_.resize(cols);
        vLast_.resize(rows);
        wLast_.resize(cols);
        marks_.resize(size_t(maxAltLen) * cols);
        return;
    }
    fwdH_.resize(rows * cols);
    fwdV_.resize(rows * cols);
    for (int j = 0; j < refLen; ++j) {
        fwdH_[size_t(j)] = batchIn_.c0 + j * batchIn_.e0;
        fwdV_[size_t(j)] = fwdH_[size_t(j)] + batchIn_.open;
    }
}

void SWEngineAR::align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int nextSharedFrom)
{
    if (ref_ == nullptr || param_ == nullptr)
        throw RuntimeError(format_error("Smith-Waterman batch alignment without init"));
    // Outside the stitched mode, or for an alt longer than the batch
    // announced, the alignment is made whole.
    if (!stitched_ || altLen > maxAltLen_ || altLen < 1) {
        alignWithReference(result, ref_, refLen_, alt, altLen, *param_, strategy_);
        return;
    }
    if (vectorRows_)
        alignStitched(alt, altLen, result, nextSharedFrom);
    else
        alignForward(alt, altLen, result);
}

void SWEngineAR::runRows(const FillInput& in, const uint8_t* prof, int first, int last, uint8_t* states, uint8_t* dir,
                         int32_t* edge, int32_t* wEdge, bool moves)
{
    if (first >= last) return;
    if (level_ == 2)
        vectorRowsSse4(in, prof, first, last, states, stride_, dir, size_t(refLen_), edge, wEdge, moves);
    else
        vectorRowsSse2(in, prof, first, last, states, stride_, dir, size_t(refLen_), edge, wEdge, moves);
}

// Forward rows only (the scalar engine, or scores the 16-bit kernel cannot
// hold): the rows after the shared prefix, then the pairwise end and traceback.
void SWEngineAR::alignForward(const char* alt, int altLen, SWPairwiseAlignmentResult& result)
{
    const size_t cols = size_t(refLen_);
    int P = 0;
    if (stitchMode == 1 && prevAltLen_ > 0) {
        const int limit = std::min(altLen, fwdRows_);
        while (P < limit && prefix_[size_t(P)] == alt[P]) ++P;
    }
    for (int i = P; i < altLen; ++i) {
        prefix_[size_t(i)] = alt[i];
        codes_[size_t(i)] = letterCode(*param_, uint8_t(alt[i]));
        const size_t r = size_t(i) * cols;
        scalarRow(batchIn_, batchProfile_.data() + size_t(codes_[size_t(i)]) * cols, i, &fwdH_[r], &fwdV_[r],
                  &fwdH_[r + cols], &fwdV_[r + cols], &fwdDir_[r], nullptr);
        edge_[size_t(i) + 1] = fwdH_[r + cols + cols - 1];
    }
    std::copy_n(&fwdH_[size_t(altLen) * cols], cols, lastRow_.begin() + 1);
    fwdRows_ = altLen;
    prevAltLen_ = altLen;

    FillOutput out;
    out.dir = fwdDir_.data();
    out.lastInner = edge_.data();
    lastRow_[0] = batchIn_.c0 + (altLen - 1) * batchIn_.e0;
    out.lastOuter = lastRow_.data();
    finishTable(result, out, refLen_, altLen, strategy_, true);
}

void SWEngineAR::alignStitched(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int nextSharedFrom)
{
    // P forward rows and S backward rows are still valid.
    int P = 0, S = 0;
    if (stitchMode == 1 && prevAltLen_ > 0) {
        const int pl = std::min(altLen, fwdRows_), sl = std::min(altLen, bwdRows_);
        while (P < pl && prefix_[size_t(P)] == alt[P]) ++P;
        while (S < sl && suffix_[size_t(S)] == alt[altLen - 1 - S]) ++S;
    }
    // The join row F: forward rows hold alt bases 0 .. F-1, backward rows
    // the bases after F.  When the kept rows meet nothing is computed and
    // the kept state stays as it is.  Otherwise the split keeps, for the
    // next alt, the backward rows of the tail it shares with this one.
    int F;
    if (P >= altLen - 1 - S) {
        F = P >= altLen ? altLen : P;
    } else {
        const int hi = altLen - 1 - S;
        F = nextSharedFrom >= 0 ? std::clamp(nextSharedFrom - 1, P, hi) : hi;
        for (int i = P; i < F; ++i) {
            prefix_[size_t(i)] = alt[i];
            codes_[size_t(i)] = letterCode(*param_, uint8_t(alt[i]));
        }
        batchIn_.outerCodes = codes_.data();
        runRows(batchIn_, aligned16(prof16_), P, F, aligned16(states_), fwdDir_.data(), edge_.data(), nullptr, false);
        const int rows = altLen - 1 - F;
        for (int k = S; k < rows; ++k) {
            suffix_[size_t(k)] = alt[altLen - 1 - k];
            revCodes_[size_t(k)] = letterCode(*param_, uint8_t(alt[altLen - 1 - k]));
        }
        revIn_.outerCodes = revCodes_.data();
        runRows(revIn_, aligned16(revProf16_), S, rows, aligned16(bwdStates_), bwdMoves_.data(), bwdEdge_.data(),
                bwdW_.data(), true);
        fwdRows_ = F;
        bwdRows_ = rows;
        prevAltLen_ = altLen;
    }
    if (F < altLen) {
        finishJoined(alt, altLen, F, result);
        return;
    }
    // The forward rows cover the alt: the pairwise end and traceback.
    vectorReadRow(batchIn_, aligned16(states_) + size_t(altLen) * stride_, lastRow_.data() + 1);
    FillOutput out;
    out.dir = fwdDir_.data();
    out.lastInner = edge_.data();
    lastRow_[0] = batchIn_.c0 + (altLen - 1) * batchIn_.e0;
    out.lastOuter = lastRow_.data();
    finishTable(result, out, refLen_, altLen, strategy_, true);
}

// The end and the traceback of an alt split at row F.  Nodes are H(i, j),
// the vertical gap V(i, j) (alt base i inserted after reference base j) and
// the horizontal gap W(i, j) (reference base j deleted after alt base i).
// Forward values are known up to row F - 1 (and V of row F); the backward
// rows give, for the nodes of rows F and after, the best score of the rest
// of an alignment.  A node lies on an optimal alignment when its forward
// value plus its rest is the optimum; the search from the optimal joins
// marks exactly those, and the traceback then takes, at each node, the
// predecessor the pairwise traceback takes: the first, in its tie order, that
// lies on an optimal alignment through an optimal move.
void SWEngineAR::finishJoined(const char* alt, int altLen, int F, SWPairwiseAlignmentResult& result)
{
    const int refLen = refLen_, nb = (refLen + 7) / 8;
    const size_t cols = size_t(refLen);
    const int64_t open = batchIn_.open, ext = batchIn_.extend;
    const int64_t c0 = batchIn_.c0, e0 = batchIn_.e0, sideC0 = revIn_.c0, sideE0 = revIn_.e0;
    const bool e2e = strategy_ == END_TO_END;
    const bool clip = strategy_ == CLIP_OVERHANG || strategy_ == KEEP_OVERHANG;
    const uint8_t* bwd = aligned16(bwdStates_);
    const int32_t* prof = batchProfile_.data();
    const Parameters& param = *param_;

    auto score = [&](int i, int j) -> int64_t {
        return prof[size_t(letterCode(param, uint8_t(alt[i]))) * cols + size_t(j)];
    };
    // H(i, -1) of the left boundary; "H(-1, -1)" is the 0 before the first cell.
    auto leftH = [&](int i) -> int64_t { return i < 0 ? 0 : c0 + i * e0; };
    auto restState = [&](int i) { return bwd + size_t(altLen - 1 - i) * stride_; };
    // The rest after H(i, j) and after V(i, j) (i >= F): the reversed row
    // altLen - 2 - i at reversed column refLen - 2 - j, or the column after
    // the reference end.
    auto restH = [&](int i, int j) -> int64_t {
        const int jr = refLen - 2 - j, ir = altLen - 2 - i;
        if (jr < 0) return ir < 0 ? 0 : sideC0 + ir * sideE0;
        return stateH(restState(i), nb, jr);
    };
    auto restV = [&](int i, int j) -> int64_t {
        const int jr = refLen - 2 - j;
        if (jr < 0) return vLast_[size_t(i)];
        return int64_t(stateV(restState(i), nb, jr)) - open;
    };
    for (int i = altLen - 1; i >= F; --i)
        vLast_[size_t(i)] = int32_t(i == altLen - 1 ? restH(i, refLen - 1)
                                                    : std::max(restH(i, refLen - 1), ext + vLast_[size_t(i) + 1]));
    // The rest after W(altLen - 1, j): a trailing deletion on the last row.
    {
        int64_t w = restH(altLen - 1, refLen - 1);
        wLast_[size_t(refLen) - 1] = int32_t(w);
        for (int c = refLen - 2; c >= 0; --c) {
            w = std::max(restH(altLen - 1, c), w + ext);
            wLast_[size_t(c)] = int32_t(w);
        }
    }
    // Whether a move from a node to a successor is optimal (its value is the
    // node's rest): the backward rows' move sets inside, closed forms on the
    // last alt row and the last reference column.
    auto moves = [&](int i, int j) { return bwdMoves_[size_t(altLen - 2 - i) * cols + size_t(refLen - 2 - j)]; };
    const int lastA = altLen - 1, lastR = refLen - 1;
    // From H(i, j): 0 the diagonal to H(i+1, j+1), 1 to V(i+1, j), 2 to W(i, j+1).
    auto fromH = [&](int i, int j, int u) -> bool {
        if (i < lastA && j < lastR) return (moves(i, j) >> u) & 1;
        if (u == 1 && i < lastA) return restH(i, j) == open + vLast_[size_t(i) + 1];
        if (u == 2 && i == lastA && j < lastR) return restH(i, j) == open + wLast_[size_t(j) + 1];
        return false;
    };
    // From V(i, j): 0 to H(i, j), 1 to V(i+1, j).
    auto fromV = [&](int i, int j, int u) -> bool {
        if (i < lastA && j < lastR) return (moves(i, j) >> (3 + u)) & 1;
        if (i == lastA) return u == 0;
        return vLast_[size_t(i)] == (u == 0 ? restH(i, j) : ext + vLast_[size_t(i) + 1]);
    };
    // From W(i, j): 0 to H(i, j), 2 to W(i, j+1).
    auto fromW = [&](int i, int j, int u) -> bool {
        if (i < lastA && j < lastR) return (moves(i, j) >> (u == 0 ? 5 : 6)) & 1;
        if (j == lastR) return u == 0;
        return wLast_[size_t(j)] == (u == 0 ? restH(i, j) : ext + wLast_[size_t(j) + 1]);
    };

    // Row F - 1 of the forward rows: H(F-1, j) and V(F, j).
    vectorReadRow(batchIn_, aligned16(states_) + size_t(F) * stride_, hJoin_.data(), vJoin_.data());
    // Every way into the rows from F on, as (node, value + rest): the
    // diagonal and the vertical gap from row F - 1, and from the left
    // boundary the diagonal and an opened deletion.
    auto entries = [&](auto&& fn) {
        for (int j = 0; j < refLen; ++j) {
            const int64_t pv = j == 0 ? leftH(F - 1) : hJoin_[size_t(j) - 1];
            fn(0, F, j, pv + score(F, j) + restH(F, j));
            fn(1, F, j, int64_t(vJoin_[size_t(j)]) + restV(F, j));
        }
        for (int i = F; i < altLen; ++i) {
            if (i > F) fn(0, i, 0, leftH(i - 1) + score(i, 0) + restH(i, 0));
            const int64_t w = i == altLen - 1 ? open + wLast_[0] : int64_t(bwdW_[size_t(altLen - 1 - i)]);
            fn(2, i, 0, leftH(i) + w);
        }
    };
    int64_t opt = INT64_MIN / 4;
    entries([&](int, int, int, int64_t v) { opt = std::max(opt, v); });
    // The best end: joined alignments, the boundary cell before the
    // reference on the last alt row, and the reference-end cells of the
    // forward rows.
    int64_t best = opt;
    if (!e2e) best = std::max(best, leftH(altLen - 1));
    if (clip)
        for (int a = -1; a < F; ++a) best = std::max<int64_t>(best, edge_[size_t(a) + 1]);

    int altEndCol = -1;       // the last column of an optimal end on the last alt row
    std::vector<int> refEnds; // rows from F on with an optimal end on the last reference column
    std::fill(marks_.begin() + ptrdiff_t(size_t(F) * cols), marks_.begin() + ptrdiff_t(size_t(altLen) * cols),
              uint8_t(0));
    if (opt == best) {
        stack_.clear();
        auto push = [&](int t, int i, int j) {
            uint8_t& m = marks_[size_t(i) * cols + size_t(j)];
            if (m & (1 << t)) return;
            m = uint8_t(m | (1 << t));
            stack_.push_back((i * refLen + j) * 4 + t);
        };
        // Trace positions name the node's cell as the next alt row and
        // reference column after it, with the node's state.
        entries([&](int t, int i, int j, int64_t v) {
            if (v != opt) return;
            if (swVerbose != 0) std::fprintf(stderr, "> %3d %3d %d %d\n", i + 1, j + 1, t, int(opt));
            push(t, i, j);
        });
        while (!stack_.empty()) {
            const int x = stack_.back();
            stack_.pop_back();
            const int t = x & 3, i = (x >> 2) / refLen, j = (x >> 2) % refLen;
            if (swVerbose != 0) {
                // The optimal moves out of the cell's three nodes: a deletion
                // that extends or ends, an insertion that extends or ends, and
                // from H a deletion, an insertion or the diagonal.
                const bool bits[7] = {fromH(i, j, 0), fromH(i, j, 1), fromH(i, j, 2), fromV(i, j, 0),
                                      fromV(i, j, 1), fromW(i, j, 0), fromW(i, j, 2)};
                const char letters[] = "MIDMIMD";
                char shown[7];
                for (int b = 0; b < 7; ++b) shown[b] = bits[b] ? letters[b] : '.';
                std::fprintf(stderr, "  %3d,%3d %d %c%c|%c%c|%c%c%c\n", i + 1, j + 1, t, shown[6], shown[5], shown[4],
                             shown[3], shown[2], shown[1], shown[0]);
            }
            if (t == 0) {
                const bool lastRow = i == lastA, lastCol = j == lastR;
                if ((e2e ? lastRow && lastCol : lastRow || (clip && lastCol)) && restH(i, j) == 0) {
                    if (lastRow) altEndCol = std::max(altEndCol, j);
                    if (lastCol && clip) refEnds.push_back(i);
                    if (swVerbose != 0) std::fprintf(stderr, "* %3d,%3d %d\n", i + 1, j + 1, t);
                }
                if (fromH(i, j, 0)) push(0, i + 1, j + 1);
                if (fromH(i, j, 1)) push(1, i + 1, j);
                if (fromH(i, j, 2)) push(2, i, j + 1);
            } else if (t == 1) {
                if (fromV(i, j, 0)) push(0, i, j);
                if (fromV(i, j, 1)) push(1, i + 1, j);
            } else {
                if (fromW(i, j, 0)) push(0, i, j);
                if (fromW(i, j, 2)) push(2, i, j + 1);
            }
        }
    }

    if (swVerbose != 0) {
        // The searched ends: the reference-end row nearest the diagonal end
        // (the first reached of equals) and the last alt-end column.
        int refEndRow = -1;
        for (int a : refEnds)
            if (refEndRow < 0 || std::abs(a - lastR) < std::abs(refEndRow - lastR)) refEndRow = a;
        std::fprintf(stderr, "< %3d %3d %d %d\n", refEndRow, altEndCol, 0, int(opt));
    }

    // The end cell by the pairwise rules: on the last alt row the largest
    // column of the best score (the boundary before the reference first);
    // on the last reference column, for the clipping strategies, the row
    // nearest the diagonal end (the first of equals), when strictly nearer.
    int er, ea = altLen - 1;
    int64_t cur;
    if (e2e) {
        er = refLen - 1;
        cur = opt;
    } else {
        er = altEndCol;
        cur = altEndCol >= 0 || leftH(altLen - 1) == best ? best : INT64_MIN / 4;
        if (clip) {
            std::sort(refEnds.begin(), refEnds.end());
            auto consider = [&](int a) {
                if (best > cur || std::abs(refLen - 1 - a) < std::abs(er - ea)) {
                    cur = best;
                    er = refLen - 1;
                    ea = a;
                }
            };
            for (int a = -1; a < F; ++a)
                if (edge_[size_t(a) + 1] == best) consider(a);
            for (int a : refEnds) consider(a);
        }
    }
    RV_INVARIANT(cur == best);

    Cigar& cigar = *result.cigar;
    putTrailing(cigar, strategy_, altLen, ea);
    int i = ea, j = er, s = 0;
    auto marked = [&](int t, int r, int c) { return (marks_[size_t(r) * cols + size_t(c)] >> t) & 1; };
    // The moves the traceback takes at a cell, as the trace shows them:
    // inside a deletion, inside an insertion and at H (M for a gap opened
    // here, '.' for a node of the cell no optimal alignment passes).
    auto traceLine = [&](int r, int c, int st) {
        char del = '.', ins = '.', at = '.';
        if (st == 2 || marked(2, r, c)) del = marked(2, r, c) && fromW(r, c, 2) ? 'D' : 'M';
        if (st == 1 || marked(1, r, c)) {
            const bool extends = r == F ? r < lastA && int64_t(vJoin_[size_t(c)]) + ext + restV(r + 1, c) == best
                                        : marked(1, r, c) && fromV(r, c, 1);
            ins = extends ? 'I' : 'M';
        }
        if (st == 0 || marked(0, r, c)) {
            const bool diag =
                r - 1 >= F && c >= 1
                    ? marked(0, r - 1, c - 1) && fromH(r - 1, c - 1, 0)
                    : (c == 0 ? leftH(r - 1) : int64_t(hJoin_[size_t(c) - 1])) + score(r, c) + restH(r, c) == best;
            const bool insHere =
                r == F ? int64_t(vJoin_[size_t(c)]) + restH(r, c) == best : marked(1, r, c) && fromV(r, c, 0);
            at = diag ? 'M' : insHere ? 'I' : 'D';
        }
        std::fprintf(stderr, "  %3d,%3d %d %c|%c|%c\n", r, c, st, del, ins, at);
    };
    while (i >= F && j >= 0) {
        if (swVerbose != 0) traceLine(i, j, s);
        if (s == 1) {
            // Inside an insertion that goes on to V(i + 1, j): extended from V(i, j)?
            const bool extend =
                i == F ? int64_t(vJoin_[size_t(j)]) + ext + restV(i + 1, j) == best : marked(1, i, j) && fromV(i, j, 1);
            if (extend) {
                cigar.appendCigarOp(1, CigarOperator::I);
                --i;
                continue;
            }
            s = 0;
        } else if (s == 2) {
            if (marked(2, i, j) && fromW(i, j, 2)) {
                cigar.appendCigarOp(1, CigarOperator::D);
                --j;
                continue;
            }
            s = 0;
        }
        // At H(i, j): the diagonal, then the insertion, then the deletion.
        bool diag;
        if (i - 1 >= F && j >= 1)
            diag = marked(0, i - 1, j - 1) && fromH(i - 1, j - 1, 0);
        else
            diag = (j == 0 ? leftH(i - 1) : int64_t(hJoin_[size_t(j) - 1])) + score(i, j) + restH(i, j) == best;
        if (diag) {
            cigar.appendCigarOp(1, CigarOperator::M);
            --i;
            --j;
            continue;
        }
        const bool ins = i == F ? int64_t(vJoin_[size_t(j)]) + restH(i, j) == best : marked(1, i, j) && fromV(i, j, 0);
        if (ins) {
            cigar.appendCigarOp(1, CigarOperator::I);
            --i;
            s = 1;
            continue;
        }
        RV_INVARIANT(marked(2, i, j) && fromW(i, j, 0));
        cigar.appendCigarOp(1, CigarOperator::D);
        --j;
        s = 2;
    }
    traceAndFinish(result, fwdDir_.data(), refLen, altLen, strategy_, true, i, j, s, er, ea, int32_t(best));
}

} // namespace SMITHWATERMAN
