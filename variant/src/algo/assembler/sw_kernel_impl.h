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

#include <cstdint>

#include "algo/assembler/sw_kernel.h"

namespace SMITHWATERMAN {
namespace kernel_detail {

static inline int16_t sat16(int64_t v)
{
    return int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

template <class Ops>
void vectorFill(const FillInput& in, const int32_t* profile, uint8_t* scratch, FillOutput& out)
{
    const int nO = in.outerLen, nN = in.innerLen;
    const int nb = (nN + 7) / 8;
    uint8_t* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(scratch) + 15) & ~uintptr_t(15));
    __m128i* Hv = reinterpret_cast<__m128i*>(base);
    __m128i* Vv = Hv + nb;
    __m128i* prof = Vv + nb;
    int32_t* B = reinterpret_cast<int32_t*>(prof + size_t(in.letters) * size_t(nb));
    // One row of relative H, for reading values back.
    int16_t* lanes = reinterpret_cast<int16_t*>((reinterpret_cast<uintptr_t>(B + nb + 1) + 15) & ~uintptr_t(15));

    // Profile in 16 bits, padding lanes 0.
    for (int l = 0; l < in.letters; ++l) {
        int16_t* row = reinterpret_cast<int16_t*>(prof + size_t(l) * size_t(nb));
        const int32_t* src = profile + size_t(l) * size_t(nN);
        for (int j = 0; j < nb * 8; ++j) row[j] = j < nN ? int16_t(src[j]) : int16_t(0);
    }
    // Row above the first: H(-1, j) = c0 + j e0, V(0, j) = H(-1, j) + open.
    for (int b = 0; b < nb; ++b) {
        alignas(16) int16_t h[8], v[8];
        for (int k = 0; k < 8; ++k) {
            h[k] = int16_t(k * in.e0);
            v[k] = int16_t(k * in.e0 + in.open);
        }
        Hv[b] = _mm_load_si128(reinterpret_cast<const __m128i*>(h));
        Vv[b] = _mm_load_si128(reinterpret_cast<const __m128i*>(v));
        B[b] = in.c0 + 8 * b * in.e0;
    }
    B[nb] = B[nb - 1];

    const __m128i vOpen = _mm_set1_epi16(int16_t(in.open));
    const __m128i vExt = _mm_set1_epi16(int16_t(in.extend));
    const __m128i vExt2 = _mm_set1_epi16(int16_t(2 * in.extend));
    const __m128i vExt4 = _mm_set1_epi16(int16_t(4 * in.extend));
    const __m128i vExtK = _mm_setr_epi16(int16_t(in.extend), int16_t(2 * in.extend), int16_t(3 * in.extend),
                                         int16_t(4 * in.extend), int16_t(5 * in.extend), int16_t(6 * in.extend),
                                         int16_t(7 * in.extend), int16_t(8 * in.extend));
    const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2), seven = _mm_set1_epi16(7),
                  fifteen = _mm_set1_epi16(15), thirtyOne = _mm_set1_epi16(31);
    const int lastBlock = nb - 1, lastLane = (nN - 1) % 8;

    out.localScore = 0;
    out.localI = out.localJ = -1;
    out.lastInner[0] = in.c0 + (nN - 1) * in.e0;
    out.lastOuter[0] = in.c0 + (nO - 1) * in.e0;

    for (int i = 0; i < nO; ++i) {
        const __m128i* p = prof + size_t(in.outerCodes[i]) * size_t(nb);
        uint8_t* dir = out.dir + size_t(i) * size_t(nN);
        int32_t dcAbs = i == 0 ? 0 : in.c0 + (i - 1) * in.e0;  // H(i-1, -1)
        int32_t wcAbs = in.c0 + i * in.e0 + in.open;           // W(i, 0)
        for (int b = 0; b < nb; ++b) {
            const int32_t bOld = B[b];
            const __m128i hp = Hv[b];
            const int32_t nextDc = bOld + int16_t(_mm_extract_epi16(hp, 7));
            const __m128i diag = _mm_adds_epi16(Ops::shiftIn1(hp, sat16(int64_t(dcAbs) - bOld)), p[b]);
            const __m128i V = Vv[b];
            __m128i A = _mm_max_epi16(diag, V);
            __m128i floorV = _mm_setzero_si128();
            if (in.local) {
                floorV = Ops::broadcast(sat16(-int64_t(bOld)));
                A = _mm_max_epi16(A, floorV);
            }
            // W(i, 8b+k+1): the best gap opened at or before lane k, or the carry extended.
            __m128i X = _mm_adds_epi16(A, vOpen);
            X = _mm_max_epi16(X, _mm_adds_epi16(Ops::shiftLow1(X), vExt));
            X = _mm_max_epi16(X, _mm_adds_epi16(Ops::shiftLow2(X), vExt2));
            X = _mm_max_epi16(X, _mm_adds_epi16(Ops::shiftLow4(X), vExt4));
            const int16_t wcRel = sat16(int64_t(wcAbs) - bOld);
            const __m128i Wout = _mm_max_epi16(X, _mm_adds_epi16(Ops::broadcast(wcRel), vExtK));
            const __m128i W = Ops::shiftIn1(Wout, wcRel);  // W(i, 8b+k)
            const int32_t nextWc = bOld + int16_t(_mm_extract_epi16(Wout, 7));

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
            const __m128i ho = _mm_adds_epi16(h, vOpen);
            const __m128i ve = _mm_adds_epi16(V, vExt);
            const __m128i e = _mm_cmpgt_epi16(ho, ve);
            const __m128i Vnew = _mm_max_epi16(ho, ve);
            const __m128i f = _mm_cmpgt_epi16(ho, _mm_adds_epi16(W, vExt));
            code = _mm_xor_si128(code, _mm_and_si128(e, seven));
            code = _mm_xor_si128(code, _mm_and_si128(f, fifteen));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dir + 8 * b), _mm_packus_epi16(code, code));

            // Rebase on the new H of lane 0.
            const int16_t h0 = int16_t(_mm_extract_epi16(h, 0));
            const __m128i vh0 = Ops::broadcast(h0);
            B[b] = bOld + h0;
            Hv[b] = _mm_subs_epi16(h, vh0);
            Vv[b] = _mm_subs_epi16(Vnew, vh0);
            dcAbs = nextDc;
            wcAbs = nextWc;
        }
        if (in.local) {
            for (int b = 0; b < nb; ++b) _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 8 * b), Hv[b]);
            for (int j = 0; j < nN; ++j) {
                const int32_t h = B[j / 8] + lanes[j];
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
        alignas(16) int16_t last[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(last), Hv[lastBlock]);
        out.lastInner[i + 1] = B[lastBlock] + last[lastLane];
    }
    for (int b = 0; b < nb; ++b) _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 8 * b), Hv[b]);
    for (int j = 0; j < nN; ++j) out.lastOuter[j + 1] = B[j / 8] + lanes[j];
}

} // namespace kernel_detail
} // namespace SMITHWATERMAN
