// The pair-HMM recurrences, written once over a lane type: the plain
// engines use one lane (every cell one at a time), the SSE4.1 and AVX
// kernels 2 to 8.  Included by one translation unit per instruction set;
// everything here has internal linkage.
//
// Notation: R read bases, H haplotype bases, W the longest haplotype of the
// call (the start weight is I/W, I = 2^120).  Forward values M, X, Y with i
// read bases and j haplotype bases consumed; backward values with k read
// bases and c haplotype bases still to come.  A vector always runs along a
// matrix row; the one state whose recurrence runs along the row (deletions
// in RH, insertions in HR) is chained lane by lane inside each block, the
// other two are lane-parallel.  A run of n new cells is cut into n / L
// blocks and n % L single cells, evaluated with the same grouping of
// operations.
#pragma once

#include <xmmintrin.h>

#include <cmath>
#include <cstring>

#include "algo/hapcall/pair_hmm_engine.h"

namespace pairhmm {
namespace {

template <class T>
inline T log10InitialOf()
{
    if constexpr (sizeof(T) == sizeof(float))
        return kLog10InitialFloat;
    else
        return kLog10InitialDouble;
}

// Equal bytes, or either one 'N' (compared exactly, no case folding).
inline bool priorMatches(char r, char h)
{
    return uint32_t(uint8_t(r ^ h)) * uint32_t(uint8_t(r ^ 'N')) * uint32_t(uint8_t(h ^ 'N')) == 0;
}

// Denormal results flushed to zero while a vector kernel runs; the thread's
// control state is restored afterwards, so other arithmetic on the thread
// never depends on which engines it ran.
struct FlushToZeroScope {
    unsigned saved;
    FlushToZeroScope() : saved(_mm_getcsr()) { _mm_setcsr(saved | 0x8000u); }
    ~FlushToZeroScope() { _mm_setcsr(saved); }
    FlushToZeroScope(const FlushToZeroScope&) = delete;
    FlushToZeroScope& operator=(const FlushToZeroScope&) = delete;
};

// One lane: the plain engines.
template <class T>
struct ScalarLanes {
    static constexpr int L = 1;
    static void prefetch(const void*) {}
};

inline double finishLikelihood(double sum, int W, int H, double log10Initial)
{
    return std::log10(double(W) * (sum / double(H))) - log10Initial;
}

template <class T, class Ops>
double rhCompute(EngineRH<T>& e, const int R, const char* read, const int H, const char* hap, bool debug)
{
    constexpr int L = Ops::L;
    HapSplit s;
    e.cache.split(hap, H, s);
    const int P = s.P, Q = s.Q, F = s.F, B = s.B, Bn = s.bwdEnd;
    const int S = e.stride;
    T* const fm = e.fm;
    T* const fx = e.fx;
    T* const fy = e.fy;
    T* const bm = e.bm;
    T* const bx = e.bx;
    T* const by = e.by;
    const T* const tr = e.trans;

    // Forward: columns P+1..F of rows 1..R.  fx[j-1] holds X(i-1, j-1)
    // when column j of row i starts, and X(i, j-1) after it; row 1 reads
    // the zero row 0 of fm instead.
    if (F > P) {
        for (int i = 1; i <= R; ++i) {
            const T* t = tr + 6 * (i - 1);
            const T mm = t[0], gm = t[1], mi = t[2], ii = t[3], md = t[4], dd = t[5];
            const char rb = read[i - 1];
            const T pM = e.priorMatch[i - 1], pX = e.priorMismatch[i - 1];
            T* fmRow = fm + size_t(i) * S;
            const T* fmPrev = fmRow - S;
            T* fyRow = fy + size_t(i) * S;
            const T* fyPrev = fyRow - S;
            const T* fxOld = i == 1 ? fm : fx;
            Ops::prefetch(fmRow + P);
            Ops::prefetch(fmPrev + P);
            Ops::prefetch(fyRow + P);
            Ops::prefetch(fyPrev + P);
            Ops::prefetch(fx + P);
            int j = P + 1;
            if constexpr (L > 1) {
                using V = typename Ops::V;
                const V MM = Ops::set1(mm), GM = Ops::set1(gm), MI = Ops::set1(mi), II = Ops::set1(ii),
                        MD = Ops::set1(md), PM = Ops::set1(pM), PX = Ops::set1(pX);
                for (; j + L - 1 <= F; j += L) {
                    const V prior = Ops::select(PX, PM, Ops::mask(hap + j - 1, rb));
                    const V xo = Ops::load(fxOld + j - 1);
                    const V mp = Ops::load(fmPrev + j - 1);
                    const V yp = Ops::load(fyPrev + j - 1);
                    Ops::store(fmRow + j, Ops::mul(Ops::add(Ops::mul(Ops::add(xo, yp), GM), Ops::mul(MM, mp)), prior));
                    Ops::store(fx + j - 1, Ops::add(Ops::mul(II, xo), Ops::mul(MI, mp)));
                    Ops::store(fyRow + j, Ops::mul(MD, Ops::load(fmRow + j - 1)));
                    for (int n = 0; n < L; ++n) fyRow[j + n] = fyRow[j + n - 1] * dd + fyRow[j + n];
                }
            }
            for (; j <= F; ++j) {
                const T prior = priorMatches(rb, hap[j - 1]) ? pM : pX;
                const T xo = fxOld[j - 1], mp = fmPrev[j - 1], yp = fyPrev[j - 1];
                fmRow[j] = ((xo + yp) * gm + mm * mp) * prior;
                fx[j - 1] = ii * xo + mi * mp;
                fyRow[j] = fyRow[j - 1] * dd + md * fmRow[j - 1];
            }
        }
    }
    double sum = 0;
    {
        const T* fmLast = fm + size_t(R) * S;
        for (int j = 1; j <= F; ++j) sum += double(T(fmLast[j] + fx[j - 1]));
    }

    // Backward: columns c = Q+1..Bn of rows k = 1..R (read position t =
    // R - k, haplotype byte H - c), and column 0 when nothing is reused.
    // bx[c] holds the row k-1 value when column c of row k starts; row 1
    // reads row 0 of bm (all I/W) instead.
    if (Q == 0 || Bn > Q) {
        for (int k = 1; k <= R; ++k) {
            const int t = R - k;
            const T* tt = tr + 6 * t;
            const T mm = tt[0], gm = tt[1], mi = tt[2], ii = tt[3];
            const bool first = k == R; // read position 0: no deletion terms
            const T mdp = first ? T(0) : tt[-6 + 4], ddp = first ? T(0) : tt[-6 + 5];
            const char rb = read[t];
            const T pM = e.priorMatch[t], pX = e.priorMismatch[t];
            T* bmRow = bm + size_t(k) * S;
            const T* bmPrev = bmRow - S;
            T* byRow = by + size_t(k) * S;
            const T* bxOld = k == 1 ? bm : bx;
            Ops::prefetch(bmRow + Q);
            Ops::prefetch(bmPrev + Q);
            Ops::prefetch(byRow + Q);
            Ops::prefetch(bx + Q);
            if (Q == 0) {
                const T x = bxOld[0];
                bmRow[0] = mi * x;
                bx[0] = ii * x;
                byRow[0] = 0;
            }
            int c = Q + 1;
            if constexpr (L > 1) {
                using V = typename Ops::V;
                const V MM = Ops::set1(mm), GM = Ops::set1(gm), MI = Ops::set1(mi), II = Ops::set1(ii),
                        MDP = Ops::set1(mdp), PM = Ops::set1(pM), PX = Ops::set1(pX);
                for (; c + L - 1 <= Bn; c += L) {
                    const V prior = Ops::select(PX, PM, Ops::maskReversed(hap + H - c - L + 1, rb));
                    const V mp = Ops::load(bmPrev + c - 1);
                    const V g = Ops::mul(Ops::mul(GM, mp), prior);
                    const V xo = Ops::load(bxOld + c);
                    if (first) {
                        Ops::store(byRow + c, g);
                        Ops::store(bmRow + c, Ops::add(Ops::mul(Ops::mul(MM, mp), prior), Ops::mul(MI, xo)));
                    } else {
                        Ops::store(byRow + c, g);
                        for (int n = 0; n < L; ++n) byRow[c + n] = byRow[c + n - 1] * ddp + byRow[c + n];
                        Ops::store(bmRow + c,
                                   Ops::add(Ops::add(Ops::mul(MDP, Ops::load(byRow + c - 1)), Ops::mul(MI, xo)),
                                            Ops::mul(Ops::mul(MM, mp), prior)));
                    }
                    Ops::store(bx + c, Ops::add(g, Ops::mul(II, xo)));
                }
            }
            for (; c <= Bn; ++c) {
                const T prior = priorMatches(rb, hap[H - c]) ? pM : pX;
                const T mp = bmPrev[c - 1];
                const T g = (gm * mp) * prior;
                const T xo = bxOld[c];
                if (first) {
                    byRow[c] = g;
                    bmRow[c] = (mm * mp) * prior + mi * xo;
                } else {
                    byRow[c] = byRow[c - 1] * ddp + g;
                    bmRow[c] = (mdp * byRow[c - 1] + mi * xo) + (mm * mp) * prior;
                }
                bx[c] = g + ii * xo;
            }
        }
    }

    // Join at column F, then the reads that start after it.
    {
        const T sm = bm[0], sy = fy[0];
        for (int t = R - 1; t >= 1; --t) {
            const size_t kb = size_t(R - t) * S + B, fi = size_t(t) * S + F;
            sum += double(T(bm[kb] / sm * fm[fi]));
            sum += double(T(by[kb] / sy * fy[fi]));
        }
        const T* byLast = by + size_t(R) * S;
        for (int c = 1; c <= B; ++c) sum += double(byLast[c]);
    }
    if (debug) e.dump(R, H, s, sum);
    return finishLikelihood(sum, e.maxHapLen, H, double(log10InitialOf<T>()));
}

template <class T, class Ops>
double hrCompute(EngineHR<T>& e, const int R, const char* read, const int H, const char* hap, bool debug)
{
    constexpr int L = Ops::L;
    HapSplit s;
    e.cache.split(hap, H, s);
    const int P = s.P, Q = s.Q, F = s.F, B = s.B, Bn = s.bwdEnd;
    const int S = e.stride;
    T* const fm = e.fm;
    T* const fx = e.fx;
    T* const fy = e.fy;
    T* const bm = e.bm;
    T* const by = e.by;
    const T* const MMa = e.matchToMatch;
    const T* const GMa = e.gapToMatch;
    const T* const MIa = e.matchToInsertion;
    const T* const IIa = e.insertionToInsertion;
    const T* const MDa = e.matchToDeletion;
    const T* const DDa = e.deletionToDeletion;
    const T* const PMa = e.priorMatch;
    const T* const PXa = e.priorMismatch;

    // Forward rows j = P+1..F over read columns 1..R.  The insertion values
    // of row j-1 are produced on the fly in a carried value x (X(c, j-1) at
    // column c); fx[j-1] keeps X(R, j-1).
    for (int j = P + 1; j <= F; ++j) {
        const char hb = hap[j - 1];
        T* fmRow = fm + size_t(j) * S;
        const T* fmPrev = fmRow - S;
        T* fyRow = fy + size_t(j) * S;
        const T* fyPrev = fyRow - S;
        T carry = 0;
        int c = 1;
        if constexpr (L > 1) {
            using V = typename Ops::V;
            alignas(64) T xs[L + 1];
            for (; c + L - 1 <= R; c += L) {
                const int p = c - 1;
                const V prior = Ops::select(Ops::load(PXa + p), Ops::load(PMa + p), Ops::mask(read + p, hb));
                const V mp = Ops::load(fmPrev + p);
                Ops::store(xs + 1, Ops::mul(Ops::load(MIa + p), mp));
                xs[0] = carry;
                for (int n = 0; n < L; ++n) xs[n + 1] = IIa[p + n] * xs[n] + xs[n + 1];
                const V xv = Ops::load(xs);
                Ops::store(fmRow + c,
                           Ops::mul(Ops::add(Ops::mul(Ops::add(xv, Ops::load(fyPrev + p)), Ops::load(GMa + p)),
                                             Ops::mul(Ops::load(MMa + p), mp)),
                                    prior));
                Ops::store(fyRow + c, Ops::add(Ops::mul(Ops::load(DDa + p), Ops::load(fyPrev + c)),
                                               Ops::mul(Ops::load(MDa + p), Ops::load(fmPrev + c))));
                carry = xs[L];
            }
        }
        for (; c <= R; ++c) {
            const int p = c - 1;
            const T prior = priorMatches(read[p], hb) ? PMa[p] : PXa[p];
            const T mp = fmPrev[p];
            const T x = IIa[p] * carry + MIa[p] * mp;
            fmRow[c] = ((carry + fyPrev[p]) * GMa[p] + MMa[p] * mp) * prior;
            fyRow[c] = DDa[p] * fyPrev[c] + MDa[p] * fmPrev[c];
            carry = x;
        }
        fx[j - 1] = carry;
    }
    double sum = 0;
    for (int j = 1; j <= F; ++j) sum += double(T(fx[j - 1] + fm[size_t(j) * S + R]));

    // Backward rows k = Q+1..Bn (haplotype byte H - k) over read positions
    // R-1 down to 0; column R holds I/W (set per read).  The insertion chain
    // runs along the read in a carried value x, from I/W at the read end.
    if (Q == 0) {
        T y = bm[R];
        for (int p = R - 1; p >= 0; --p) {
            bm[p] = MIa[p] * y;
            y = y * IIa[p];
        }
    }
    for (int k = Q + 1; k <= Bn; ++k) {
        const char hb = hap[H - k];
        T* bmRow = bm + size_t(k) * S;
        const T* bmPrev = bmRow - S;
        T* byRow = by + size_t(k) * S;
        const T* byPrev = byRow - S;
        T x = bm[R];
        int q = R - 1;
        if constexpr (L > 1) {
            using V = typename Ops::V;
            alignas(64) T g[L];
            alignas(64) T xn[L];
            for (int p = R - L; p >= 1; p -= L) {
                const V prior = Ops::select(Ops::load(PXa + p), Ops::load(PMa + p), Ops::mask(read + p, hb));
                const V mp = Ops::load(bmPrev + p + 1);
                const V gv = Ops::mul(Ops::mul(Ops::load(GMa + p), mp), prior);
                Ops::store(g, gv);
                for (int n = L - 1; n >= 0; --n) {
                    xn[n] = x;
                    x = IIa[p + n] * x + g[n];
                }
                const V yp = Ops::load(byPrev + p);
                Ops::store(bmRow + p, Ops::add(Ops::add(Ops::mul(Ops::load(MDa + p - 1), yp),
                                                        Ops::mul(Ops::load(MIa + p), Ops::load(xn))),
                                               Ops::mul(Ops::mul(Ops::load(MMa + p), mp), prior)));
                Ops::store(byRow + p, Ops::add(gv, Ops::mul(Ops::load(DDa + p - 1), yp)));
                q = p - 1;
            }
        }
        for (; q >= 1; --q) {
            const T prior = priorMatches(read[q], hb) ? PMa[q] : PXa[q];
            const T mp = bmPrev[q + 1];
            const T gq = (GMa[q] * mp) * prior;
            const T yp = byPrev[q];
            bmRow[q] = (MDa[q - 1] * yp + MIa[q] * x) + (MMa[q] * mp) * prior;
            byRow[q] = gq + DDa[q - 1] * yp;
            x = IIa[q] * x + gq;
        }
        {
            const T prior = priorMatches(read[0], hb) ? PMa[0] : PXa[0];
            const T mp = bmPrev[1];
            bmRow[0] = (MMa[0] * mp) * prior + MIa[0] * x;
            byRow[0] = (GMa[0] * mp) * prior;
        }
    }

    {
        const T sv = fy[0];
        const T* bmB = bm + size_t(B) * S;
        const T* byB = by + size_t(B) * S;
        const T* fmF = fm + size_t(F) * S;
        const T* fyF = fy + size_t(F) * S;
        for (int t = R - 1; t >= 1; --t) {
            sum += double(T(bmB[t] / sv * fmF[t]));
            sum += double(T(byB[t] / sv * fyF[t]));
        }
        for (int k = 1; k <= B; ++k) sum += double(by[size_t(k) * S]);
    }
    if (debug) e.dump(R, H, s, sum);
    return finishLikelihood(sum, e.maxHapLen, H, double(log10InitialOf<T>()));
}

} // namespace
} // namespace pairhmm
