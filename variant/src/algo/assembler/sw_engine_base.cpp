#include "algo/assembler/sw_engine_base.h"

#include <algorithm>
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

int profileLetters(const Parameters& p)
{
    return p.alphabet != nullptr && p.letterIndex != nullptr ? p.dim : 5;
}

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

void scalarRow(const FillInput& in, const int32_t* prof, int i, const int32_t* Hprev, const int32_t* Vin,
               int32_t* Hout, int32_t* Vout, uint8_t* dir, FillOutput* local)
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

void finishTable(SWPairwiseAlignmentResult& result, const FillOutput& out, int refLen, int altLen,
                 OVERHANG_STRATEGY strategy, bool altOuter)
{
    const int nN = altOuter ? refLen : altLen;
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

    Cigar& cigar = *result.cigar;
    auto put = [&](uint8_t op, int n) {
        if (n > 0) cigar.appendCigarOp(n, op);
    };
    const int t = altLen - 1 - ea;
    if (strategy == CLIP_OVERHANG || strategy == LOCAL_CUTOFF) put(CigarOperator::S, t);
    if (strategy == KEEP_OVERHANG) put(CigarOperator::M, t);

    // Traceback over the direction codes in outer/inner coordinates.
    const uint8_t* table = altOuter ? directionTableB : directionTableA;
    const uint8_t verticalOp = altOuter ? CigarOperator::I : CigarOperator::D;
    const uint8_t horizontalOp = altOuter ? CigarOperator::D : CigarOperator::I;
    int i = altOuter ? ea : er, j = altOuter ? er : ea;
    int s = 0;
    while (i >= 0 && j >= 0) {
        const uint8_t code = out.dir[size_t(i) * size_t(nN) + size_t(j)];
        if (code & 0x10) break;  // start mark of a local alignment
        const uint8_t entry = table[code & 15];
        if (altOuter && swVerbose != 0)
            std::fprintf(stderr, "  %3d,%3d %d %c|%c|%c\n", i, j, s, "MID."[(entry >> 4) & 3],
                         "MID."[(entry >> 2) & 3], "MID."[entry & 3]);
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

void SWEngineRASSE2::alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen,
                                        const char* alt, int altLen, const Parameters& param,
                                        OVERHANG_STRATEGY strategy)
{
    alignTable(result, ref, refLen, alt, altLen, param, strategy, false, 1);
}

void SWEngineRASSE4::alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen,
                                        const char* alt, int altLen, const Parameters& param,
                                        OVERHANG_STRATEGY strategy)
{
    alignTable(result, ref, refLen, alt, altLen, param, strategy, false, 2);
}

void SWEngineAR::alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen, const char* alt,
                                    int altLen, const Parameters& param, OVERHANG_STRATEGY strategy)
{
    alignTable(result, ref, refLen, alt, altLen, param, strategy, true, 0);
}

void SWEngineARSSE2::alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen,
                                        const char* alt, int altLen, const Parameters& param,
                                        OVERHANG_STRATEGY strategy)
{
    alignTable(result, ref, refLen, alt, altLen, param, strategy, true, 1);
}

void SWEngineARSSE4::alignWithReference(SWPairwiseAlignmentResult& result, const char* ref, int refLen,
                                        const char* alt, int altLen, const Parameters& param,
                                        OVERHANG_STRATEGY strategy)
{
    alignTable(result, ref, refLen, alt, altLen, param, strategy, true, 2);
}

namespace {

uint8_t* aligned16(std::vector<uint8_t>& v)
{
    return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(v.data()) + 15) & ~uintptr_t(15));
}

} // namespace

void SWEngineAR::init(const char* ref, int refLen, int maxAltLen, const Parameters* param,
                      OVERHANG_STRATEGY strategy)
{
    SWEngineBase::init(ref, refLen, maxAltLen, param, strategy);
    stitched_ = stitchMode != 0 && strategy != LOCAL_CUTOFF && ref != nullptr && param != nullptr && refLen > 0 &&
                maxAltLen > 0;
    prevAltLen_ = fwdRows_ = 0;
    maxAltLen_ = maxAltLen;
    if (!stitched_) return;
    batchIn_ = fillInput(*param, strategy, 0, refLen, true);
    const size_t cols = size_t(refLen), rows = size_t(maxAltLen) + 1;
    batchProfile_.resize(size_t(batchIn_.letters) * cols);
    buildProfile(*param, ref, refLen, true, batchProfile_.data());
    vectorRows_ = level_ > 0 && vectorFillExact(batchIn_, batchProfile_.data());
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
        vectorPrepare(batchIn_, batchProfile_.data(), aligned16(prof16_), aligned16(states_));
        return;
    }
    fwdH_.resize(rows * cols);
    fwdV_.resize(rows * cols);
    for (int j = 0; j < refLen; ++j) {
        fwdH_[size_t(j)] = batchIn_.c0 + j * batchIn_.e0;
        fwdV_[size_t(j)] = fwdH_[size_t(j)] + batchIn_.open;
    }
}

void SWEngineAR::align(const char* alt, int altLen, SWPairwiseAlignmentResult& result, int /*nextSharedFrom*/)
{
    if (ref_ == nullptr || param_ == nullptr) throw RuntimeError("Smith-Waterman batch alignment without init");
    // Outside the stitched mode, or for an alt longer than the batch
    // announced, the alignment is made whole.
    if (!stitched_ || altLen > maxAltLen_ || altLen < 1) {
        alignWithReference(result, ref_, refLen_, alt, altLen, *param_, strategy_);
        return;
    }
    const size_t cols = size_t(refLen_);
    // Rows of the prefix shared with the previous alt are still valid.
    int P = 0;
    if (stitchMode == 1 && prevAltLen_ > 0) {
        const int limit = std::min(altLen, fwdRows_);
        while (P < limit && prefix_[size_t(P)] == alt[P]) ++P;
    }
    for (int i = P; i < altLen; ++i) {
        prefix_[size_t(i)] = alt[i];
        codes_[size_t(i)] = letterCode(*param_, uint8_t(alt[i]));
    }
    if (vectorRows_) {
        batchIn_.outerCodes = codes_.data();
        uint8_t* states = aligned16(states_);
        if (level_ == 2)
            vectorRowsSse4(batchIn_, aligned16(prof16_), P, altLen, states, stride_, fwdDir_.data(), edge_.data());
        else
            vectorRowsSse2(batchIn_, aligned16(prof16_), P, altLen, states, stride_, fwdDir_.data(), edge_.data());
        vectorReadRow(batchIn_, states + size_t(altLen) * stride_, lastRow_.data() + 1);
    } else {
        for (int i = P; i < altLen; ++i) {
            const size_t r = size_t(i) * cols;
            scalarRow(batchIn_, batchProfile_.data() + size_t(codes_[size_t(i)]) * cols, i, &fwdH_[r], &fwdV_[r],
                      &fwdH_[r + cols], &fwdV_[r + cols], &fwdDir_[r], nullptr);
            edge_[size_t(i) + 1] = fwdH_[r + cols + cols - 1];
        }
        std::copy_n(&fwdH_[size_t(altLen) * cols], cols, lastRow_.begin() + 1);
    }
    fwdRows_ = altLen;
    prevAltLen_ = altLen;

    FillOutput out;
    out.dir = fwdDir_.data();
    out.lastInner = edge_.data();
    lastRow_[0] = batchIn_.c0 + (altLen - 1) * batchIn_.e0;
    out.lastOuter = lastRow_.data();
    finishTable(result, out, refLen_, altLen, strategy_, true);
}

} // namespace SMITHWATERMAN
