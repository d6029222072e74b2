// The vectorised row kernel of the table-driven engines, shared by the SSE2
// and the SSE4.1/SSSE3 translation units.  Each includes it with its own
// Ops (shifts that pull a carry into lane 0, broadcasts) defined in an
// anonymous namespace, so that nothing compiled with wider instructions is
// shared with the baseline code.
//
// The inner sequence is cut into blocks of 8 consecutive positions; each
// lane holds its value minus a 32-bit base per block (the H of the block's
// first lane in the previous row), so that 16 bits hold the values.  The
// in-row gap is a prefix maximum in three steps (1, 2 and 4 lanes).  All
// 16-bit arithmetic saturates: values that lose a maximum may saturate,
// the ones that win stay exact under vectorFillExact.
#pragma once

#include <emmintrin.h>

#include <climits>
#include <cstdint>

#include "algo/assembler/sw_kernel.h"

namespace SMITHWATERMAN {
namespace kernel_detail {

static inline int16_t sat16(int64_t v) { return int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// The constants of one fill (a template on the policy so that each
// translation unit keeps its own copy).
template <class Ops>
struct RowConsts {
    __m128i vOpen, vExt, vExt2, vExt4, vExtK;
    int nb, lastBlock, lastLane;
    explicit RowConsts(const FillInput& in)
    {
        vOpen = _mm_set1_epi16(int16_t(in.open));
        vExt = _mm_set1_epi16(int16_t(in.extend));
        vExt2 = _mm_set1_epi16(int16_t(2 * in.extend));
        vExt4 = _mm_set1_epi16(int16_t(4 * in.extend));
        vExtK = _mm_setr_epi16(int16_t(in.extend), int16_t(2 * in.extend), int16_t(3 * in.extend),
                               int16_t(4 * in.extend), int16_t(5 * in.extend), int16_t(6 * in.extend),
                               int16_t(7 * in.extend), int16_t(8 * in.extend));
        nb = (in.innerLen + 7) / 8;
        lastBlock = nb - 1;
        lastLane = (in.innerLen - 1) % 8;
    }
};

// A row state: nb H vectors, nb vertical-gap vectors, then nb + 1 block
// bases (the last one absorbs the outgoing carries of the last block).
struct RowState {
    __m128i* H;
    __m128i* V;
    int32_t* B;
    RowState(uint8_t* p, int nb) : H(reinterpret_cast<__m128i*>(p)), V(H + nb), B(reinterpret_cast<int32_t*>(V + nb)) {}
};

// Outer row i from the state of row i - 1 (src) into dst, which may be the
// same state.  Writes the row's direction codes; returns H(i, inner - 1).
//
// With Moves set the row writes, instead of direction codes, the set of
// moves that give each value (the rows of a batch's backward part): bit 0
// the diagonal gives H, bit 1 the vertical gap, bit 2 the horizontal gap;
// bit 3 H + open gives the vertical gap of the next row, bit 4 its
// extension; bit 5 H + open gives the horizontal gap of the next column,
// bit 6 its extension.  Ties set several bits.
template <class Ops, bool Moves = false>
inline int32_t vectorRow(const FillInput& in, const RowConsts<Ops>& k, const __m128i* p, int i, const RowState& src,
                         const RowState& dst, uint8_t* dir, int32_t* wLast = nullptr)
{
    const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2), seven = _mm_set1_epi16(7),
                  fifteen = _mm_set1_epi16(15), thirtyOne = _mm_set1_epi16(31);
    const int nb = k.nb;
    int32_t dcAbs = i == 0 ? 0 : in.c0 + (i - 1) * in.e0; // H(i-1, -1)
    int32_t wcAbs = in.c0 + i * in.e0 + in.open;          // W(i, 0)
    for (int b = 0; b < nb; ++b) {
        const int32_t bOld = src.B[b];
        const __m128i hp = src.H[b];
        const int32_t nextDc = bOld + int16_t(_mm_extract_epi16(hp, 7));
        const __m128i diag = _mm_adds_epi16(Ops::shiftIn1(hp, sat16(int64_t(dcAbs) - bOld)), p[b]);
        const __m128i V = src.V[b];
        __m128i A = _mm_max_epi16(diag, V);
        __m128i floorV = _mm_setzero_si128();
        if (in.local) {
            floorV = Ops::broadcast(sat16(-int64_t(bOld)));
            A = _mm_max_epi16(A, floorV);
        }
        // W(i, 8b+k+1): the best gap opened at or before lane k, or the carry extended.
        __m128i X = _mm_adds_epi16(A, k.vOpen);
        X = _mm_max_epi16(X, _mm_adds_epi16(Ops::shiftLow1(X), k.vExt));
        X = _mm_max_epi16(X, _mm_adds_epi16(Ops::shiftLow2(X), k.vExt2));
        X = _mm_max_epi16(X, _mm_adds_epi16(Ops::shiftLow4(X), k.vExt4));
        const int16_t wcRel = sat16(int64_t(wcAbs) - bOld);
        const __m128i Wout = _mm_max_epi16(X, _mm_adds_epi16(Ops::broadcast(wcRel), k.vExtK));
        const __m128i W = Ops::shiftIn1(Wout, wcRel); // W(i, 8b+k)
        const int32_t nextWc = bOld + int16_t(_mm_extract_epi16(Wout, 7));
        if (wLast != nullptr && b == k.lastBlock) {
            alignas(16) int16_t w[8];
            _mm_store_si128(reinterpret_cast<__m128i*>(w), W);
            // A saturated lane is below every value that can win.
            *wLast = w[k.lastLane] == -32768 ? INT32_MIN / 2 : bOld + w[k.lastLane];
        }

        // H with the tie order: diagonal, then the insertion gap, then the deletion gap.
        const __m128i g1 = in.altOuter ? V : W, g2 = in.altOuter ? W : V;
        const __m128i m1 = _mm_cmpgt_epi16(g1, diag);
        __m128i h = _mm_max_epi16(diag, g1);
        const __m128i m2 = _mm_cmpgt_epi16(g2, h);
        h = _mm_max_epi16(h, g2);
        __m128i code = _mm_or_si128(_mm_and_si128(_mm_xor_si128(m1, m2), one), _mm_and_si128(m2, two));
        if (in.local) {
            const __m128i z = _mm_andnot_si128(_mm_cmpgt_epi16(h, floorV), _mm_set1_epi16(-1));
            h = _mm_max_epi16(h, floorV);
            code = _mm_xor_si128(code, _mm_and_si128(z, thirtyOne));
        }
        const __m128i ho = _mm_adds_epi16(h, k.vOpen);
        const __m128i ve = _mm_adds_epi16(V, k.vExt);
        const __m128i Vnew = _mm_max_epi16(ho, ve);
        const __m128i we = _mm_adds_epi16(W, k.vExt);
        if constexpr (Moves) {
            __m128i m = _mm_and_si128(_mm_cmpeq_epi16(diag, h), one);
            m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi16(V, h), two));
            m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi16(W, h), _mm_set1_epi16(4)));
            m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi16(ho, Vnew), _mm_set1_epi16(8)));
            m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi16(ve, Vnew), _mm_set1_epi16(16)));
            m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi16(ho, Wout), _mm_set1_epi16(32)));
            m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi16(we, Wout), _mm_set1_epi16(64)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dir + 8 * b), _mm_packus_epi16(m, m));
        } else {
            const __m128i e = _mm_cmpgt_epi16(ho, ve);
            const __m128i f = _mm_cmpgt_epi16(ho, we);
            code = _mm_xor_si128(code, _mm_and_si128(e, seven));
            code = _mm_xor_si128(code, _mm_and_si128(f, fifteen));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dir + 8 * b), _mm_packus_epi16(code, code));
        }

        // Rebase on the new H of lane 0.
        const int16_t h0 = int16_t(_mm_extract_epi16(h, 0));
        const __m128i vh0 = Ops::broadcast(h0);
        dst.B[b] = bOld + h0;
        dst.H[b] = _mm_subs_epi16(h, vh0);
        dst.V[b] = _mm_subs_epi16(Vnew, vh0);
        dcAbs = nextDc;
        wcAbs = nextWc;
    }
    alignas(16) int16_t last[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), dst.H[k.lastBlock]);
    return dst.B[k.lastBlock] + last[k.lastLane];
}

template <class Ops>
void vectorFill(const FillInput& in, const int32_t* profile, uint8_t* scratch, FillOutput& out)
{
    const int nO = in.outerLen, nN = in.innerLen;
    const RowConsts<Ops> k(in);
    const int nb = k.nb;
    uint8_t* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(scratch) + 15) & ~uintptr_t(15));
    const RowState state(base, nb);
    __m128i* prof = reinterpret_cast<__m128i*>(base + vectorStateBytes(in));
    // One row of relative H, for reading values back.
    int16_t* lanes = reinterpret_cast<int16_t*>(prof + size_t(in.letters) * size_t(nb));
    vectorPrepare(in, profile, reinterpret_cast<uint8_t*>(prof), base, in.c0, in.e0);

    out.localScore = 0;
    out.localI = out.localJ = -1;
    out.lastInner[0] = in.c0 + (nN - 1) * in.e0;
    out.lastOuter[0] = in.c0 + (nO - 1) * in.e0;

    for (int i = 0; i < nO; ++i) {
        const __m128i* p = prof + size_t(in.outerCodes[i]) * size_t(nb);
        out.lastInner[i + 1] = vectorRow<Ops>(in, k, p, i, state, state, out.dir + size_t(i) * size_t(nN));
        if (in.local) {
            for (int b = 0; b < nb; ++b) _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 8 * b), state.H[b]);
            for (int j = 0; j < nN; ++j) {
                const int32_t h = state.B[j / 8] + lanes[j];
                if (h <= 0) continue;
                const int r = in.altOuter ? j : i, a = in.altOuter ? i : j;
                const int rb = in.altOuter ? out.localJ : out.localI, ab = in.altOuter ? out.localI : out.localJ;
                bool better = h > out.localScore;
                if (h == out.localScore) {
                    const int da = r > a ? r - a : a - r, db = rb > ab ? rb - ab : ab - rb;
                    better = da < db || (da == db && (r < rb || (r == rb && a < ab)));
                }
                if (better) {
                    out.localScore = h;
                    out.localI = i;
                    out.localJ = j;
                }
            }
        }
    }
    vectorReadRow(in, base, out.lastOuter + 1);
}

// Rows first .. last - 1 of a batch: row i reads the state at states + i *
// stride and writes the one after it.
template <class Ops, bool Moves>
void vectorRows(const FillInput& in, const uint8_t* prof16, int first, int last, uint8_t* states, size_t stride,
                uint8_t* dir, size_t dirStride, int32_t* edge, int32_t* wEdge)
{
    const RowConsts<Ops> k(in);
    const __m128i* prof = reinterpret_cast<const __m128i*>(prof16);
    for (int i = first; i < last; ++i) {
        const RowState src(states + size_t(i) * stride, k.nb), dst(states + size_t(i + 1) * stride, k.nb);
        const __m128i* p = prof + size_t(in.outerCodes[i]) * size_t(k.nb);
        edge[i + 1] = vectorRow<Ops, Moves>(in, k, p, i, src, dst, dir + size_t(i) * dirStride,
                                            wEdge != nullptr ? wEdge + i + 1 : nullptr);
    }
}

} // namespace kernel_detail
} // namespace SMITHWATERMAN
