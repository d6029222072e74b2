// The plain pair-HMM engines: work buffer layout, transitions, boundary
// values, the haplotype cache and the debug trace; and the vector engines'
// construction (their kernels live in pair_hmm_sse.cpp and pair_hmm_avx.cpp).
#include "algo/hapcall/pair_hmm_engine.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/hapcall/pair_hmm_kernel_impl.h"
#include "base/log_math.h"

namespace pairhmm {

// 2^120 is exact in both types and below the float maximum of about 2^128. Its log10 is 120 x
// 0.30103, about 36.12, which finishLikelihood subtracts from the log of the sum.
const double kInitial = std::ldexp(1.0, 120);
const double kLog10InitialDouble = std::log10(kInitial);
const float kLog10InitialFloat = float(std::log10(kInitial));

namespace {

// The transitions and priors of one read position.
template <class T>
struct Transition {
    T mm, gm, mi, ii, md, dd, priorMatch, priorMismatch;
};

// Turns Phred qualities into probabilities through the tables. Match-to-match comes from a
// triangle indexed by the larger quality a and the smaller b at a(a+1)/2 + b, so ins 30 and del 20
// give 465 + 20 = 485. The mismatch prior spreads the base error over the three other bases. The
// 0x7f masks keep the other lookups inside 0..127.
template <class T>
Transition<T> transitionOf(uint8_t baseQual, uint8_t insQual, uint8_t delQual, uint8_t gcp)
{
    const MathTables<T>& tables = tablesOf<T>();
    const std::vector<T>& err = tables.qualToErrorProb;
    const int a = insQual > delQual ? insQual : delQual;
    const int b = insQual > delQual ? delQual : insQual;
    Transition<T> t;
    // Qualities are at most 127 here, inside the match-to-match triangle.
    t.mm = tables.matchToMatchProb[size_t(a) * (a + 1) / 2 + size_t(b)];
    t.gm = T(1) - err[gcp & 0x7f];
    t.mi = err[insQual & 0x7f];
    t.ii = err[gcp & 0x7f];
    t.md = err[delQual & 0x7f];
    t.dd = err[gcp & 0x7f];
    t.priorMatch = T(1) - err[baseQual & 0x7f];
    t.priorMismatch = err[baseQual & 0x7f] / T(3);
    return t;
}

// Grows the buffer to bytes (new bytes zero) and returns its first
// 64-byte-aligned address.
template <class T>
T* layoutWork(std::vector<uint8_t>& work, size_t elements)
{
    // The 63 spare bytes let the start round up to a 64-byte boundary and still hold every
    // element. resize never shrinks here, so old contents survive and only new bytes are zeroed.
    const size_t bytes = elements * sizeof(T) + 63;
    if (work.size() < bytes) work.resize(bytes);
    const uintptr_t base = reinterpret_cast<uintptr_t>(work.data());
    return reinterpret_cast<T*>((base + 63) & ~uintptr_t(63));
}

template <class T>
void fill(T* p, size_t n, T v)
{
    for (size_t i = 0; i < n; ++i) p[i] = v;
}

} // namespace

// P and Q count the bytes this haplotype shares at its start and end with the previous one, capped
// by H and by the forward and backward columns still valid. Comparing against the caller's earlier
// bytes is why they must stay unchanged within one read.
void HapCache::split(const char* hap, int H, HapSplit& s)
{
    int P = 0, Q = 0;
    if (prevHaplotype != nullptr) {
        const int pmax = H < fwdValid ? H : fwdValid;
        while (P < pmax && hap[P] == prevHaplotype[P]) ++P;
        const int qmax = H < bwdValid ? H : bwdValid;
        while (Q < qmax && hap[H - 1 - Q] == prevHaplotype[prevHapLen - 1 - Q]) ++Q;
    }
    s.P = P;
    s.Q = Q;
    // When new columns remain, F goes to their middle: H = 10, P = 3, Q = 2 gives F = 6 and B = 4,
    // so forward columns 4..6 and backward columns 3..4 are computed. Otherwise no forward column
    // is new and only Q backward columns stay valid.
    if (P + Q < H) {
        s.F = P + (H - P - Q + 1) / 2;
        s.B = H - s.F;
        s.bwdEnd = s.B;
    } else {
        s.F = P;
        s.B = H - P;
        s.bwdEnd = Q;
    }
    // The next call for this read may reuse exactly the columns filled now.
    fwdValid = s.F;
    bwdValid = s.bwdEnd;
    prevHapLen = H;
    prevHaplotype = hap;
}

// ---- EngineRH ---------------------------------------------------------------

template <class T>
EngineRH<T>::EngineRH() = default;
template <class T>
EngineRH<T>::~EngineRH() = default;

// Six (maxRead+1) x (maxHap+1) matrices come first, then the two prior arrays and six transitions
// per read position, 8 x maxRead values in all.
template <class T>
void EngineRH<T>::init(int maxRead, int maxHap, int scratchBytes)
{
    PairHMM::Engine::init(maxRead, maxHap, scratchBytes);
    const size_t Rm = size_t(maxRead), W = size_t(maxHap);
    const size_t cells = (Rm + 1) * (W + 1);
    T* base = layoutWork<T>(this->work, 6 * cells + 8 * Rm);
    stride = int32_t(W + 1);
    fm = base;
    fx = base + cells;
    fy = base + 2 * cells;
    bm = base + 3 * cells;
    bx = base + 4 * cells;
    by = base + 5 * cells;
    priorMatch = base + 6 * cells;
    priorMismatch = priorMatch + Rm;
    trans = priorMismatch + Rm;
    // Row 0 of fy, bm and bx gets the start weight I/W, so every haplotype offset counts equally;
    // W = 100 gives 2^120 / 100. compute never rewrites row 0 of fm, fy, bm or column 0 of fm and
    // fy, so these values hold for every read.
    const T iw = T(kInitial / double(W));
    fill(fm, W + 1, T(0));
    fill(fx, W + 1, T(0));
    fill(fy, W + 1, iw);
    fill(bm, W + 1, iw);
    fill(bx, W + 1, iw);
    fill(by, W + 1, T(0));
    for (size_t i = 1; i <= Rm; ++i) {
        const size_t o = i * (W + 1);
        fm[o] = fx[o] = fy[o] = bm[o] = bx[o] = by[o] = T(0);
    }
}

template <class T>
void EngineRH<T>::setTransition(int, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual, uint8_t gcp)
{
    // A new read invalidates every cached column.
    if (pos == 0) cache.prevHaplotype = nullptr;
    const Transition<T> t = transitionOf<T>(baseQual, insQual, delQual, gcp);
    // The six transitions of a position sit together at 6 x pos, the grouping rhCompute reads.
    T* p = trans + 6 * size_t(pos);
    p[0] = t.mm;
    p[1] = t.gm;
    p[2] = t.mi;
    p[3] = t.ii;
    p[4] = t.md;
    p[5] = t.dd;
    priorMatch[pos] = t.priorMatch;
    priorMismatch[pos] = t.priorMismatch;
}

template <class T>
double EngineRH<T>::compute(int R, const char* read, int H, const char* hap, bool debug)
{
    return rhCompute<T, ScalarLanes<T>>(*this, R, read, H, hap, debug);
}

// Prints forward row R up to F, then the values joined at F for each inner read position, then
// backward row R, in the order rhCompute sums them.
template <class T>
void EngineRH<T>::dump(int R, int H, const HapSplit& s, double sum) const
{
    const size_t S = size_t(stride);
    const int F = s.F, B = s.B;
    for (int j = 1; j <= F; ++j) {
        std::fprintf(stderr, "fx[%d,%d] = %f\n", R, j - 1, double(fx[j - 1]));
        std::fprintf(stderr, "fm[%d,%d] = %f\n", R, j, double(fm[size_t(R) * S + j]));
    }
    for (int i = R - 1; i >= 1; --i) {
        const size_t f = size_t(i) * S + F, b = size_t(R - i) * S + B;
        std::fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", i, F, double(fm[f]), R - i, B, double(bm[b]));
        std::fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", i, F, double(fy[f]), R - i, B, double(by[b]));
    }
    for (int c = 1; c <= B; ++c) std::fprintf(stderr, "by[%d,%d] = %f\n", R, c, double(by[size_t(R) * S + c]));
    std::fprintf(stderr, "sum = %f\n", sum);
    (void)H;
}

// ---- EngineHR ---------------------------------------------------------------

template <class T>
EngineHR<T>::EngineHR() = default;
template <class T>
EngineHR<T>::~EngineHR() = default;

template <class T>
void EngineHR<T>::init(int maxRead, int maxHap, int scratchBytes)
{
    PairHMM::Engine::init(maxRead, maxHap, scratchBytes);
    const size_t Rm = size_t(maxRead), W = size_t(maxHap);
    const size_t cells = (Rm + 1) * (W + 1);
    T* base = layoutWork<T>(this->work, 6 * cells + 8 * Rm);
    // Rows are haplotype positions of maxRead+1 values. Each transition has its own array, so L
    // consecutive read positions load as one vector.
    stride = int32_t(Rm + 1);
    fm = base;
    fx = base + cells;
    fy = base + 2 * cells;
    bm = base + 3 * cells;
    bx = base + 4 * cells;
    by = base + 5 * cells;
    priorMatch = base + 6 * cells;
    priorMismatch = priorMatch + Rm;
    matchToMatch = priorMismatch + Rm;
    gapToMatch = matchToMatch + Rm;
    matchToInsertion = gapToMatch + Rm;
    insertionToInsertion = matchToInsertion + Rm;
    matchToDeletion = insertionToInsertion + Rm;
    deletionToDeletion = matchToDeletion + Rm;
    // In column 0 of each haplotype row, fm starts at zero and fy at I/W, so a read may start at
    // any offset. fx, one value per row, and the rest of row 0 start at zero.
    const T iw = T(kInitial / double(W));
    for (size_t j = 0; j <= W; ++j) {
        const size_t o = j * (Rm + 1);
        fm[o] = T(0);
        fy[o] = iw;
        fx[j] = T(0);
    }
    fill(fm + 1, Rm, T(0));
    fill(fy + 1, Rm, T(0));
}

template <class T>
void EngineHR<T>::setTransition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual, uint8_t gcp)
{
    if (pos == 0) {
        cache.prevHaplotype = nullptr;
        // The read-end boundary of the backward matrices for this read.
        const T iw = T(kInitial / double(this->maxHapLen));
        const size_t S = size_t(stride);
        for (size_t j = 0; j <= size_t(this->maxHapLen); ++j) {
            bm[j * S + size_t(readLen)] = iw;
            bx[j * S + size_t(readLen)] = iw;
            by[j * S + size_t(readLen)] = T(0);
        }
    }
    const Transition<T> t = transitionOf<T>(baseQual, insQual, delQual, gcp);
    matchToMatch[pos] = t.mm;
    gapToMatch[pos] = t.gm;
    matchToInsertion[pos] = t.mi;
    insertionToInsertion[pos] = t.ii;
    matchToDeletion[pos] = t.md;
    deletionToDeletion[pos] = t.dd;
    priorMatch[pos] = t.priorMatch;
    priorMismatch[pos] = t.priorMismatch;
    // Row 0 of the backward matrices starts at zero at this position.
    bm[pos] = bx[pos] = by[pos] = T(0);
}

template <class T>
double EngineHR<T>::compute(int R, const char* read, int H, const char* hap, bool debug)
{
    return hrCompute<T, ScalarLanes<T>>(*this, R, read, H, hap, debug);
}

// Gives the same trace as EngineRH::dump, read from haplotype rows.
template <class T>
void EngineHR<T>::dump(int R, int H, const HapSplit& s, double sum) const
{
    const size_t S = size_t(stride);
    const int F = s.F, B = s.B;
    for (int j = 1; j <= F; ++j) {
        std::fprintf(stderr, "fx[%d,%d] = %f\n", R, j - 1, double(fx[j - 1]));
        std::fprintf(stderr, "fm[%d,%d] = %f\n", R, j, double(fm[size_t(j) * S + R]));
    }
    for (int i = R - 1; i >= 1; --i) {
        const size_t f = size_t(F) * S + i, b = size_t(B) * S + i;
        std::fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", i, F, double(fm[f]), R - i, B, double(bm[b]));
        std::fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", i, F, double(fy[f]), R - i, B, double(by[b]));
    }
    for (int c = 1; c <= B; ++c) std::fprintf(stderr, "by[%d,%d] = %f\n", R, c, double(by[size_t(c) * S]));
    std::fprintf(stderr, "sum = %f\n", sum);
    (void)H;
}

// ---- vector engines -----------------------------------------------------------

template <class T>
EngineRHSSE<T>::EngineRHSSE()
{
    // The check in the constructor stops any SSE4.1 kernel from running on a processor without
    // those instructions.
    checkSSE41Support();
}
template <class T>
double EngineRHSSE<T>::compute(int R, const char* read, int H, const char* hap, bool debug)
{
    // Overload resolution on EngineRH<T>& picks the SSE kernel of this precision.
    return computeSSE(*this, R, read, H, hap, debug);
}
template <class T>
EngineHRSSE<T>::EngineHRSSE()
{
    checkSSE41Support();
}
template <class T>
double EngineHRSSE<T>::compute(int R, const char* read, int H, const char* hap, bool debug)
{
    return computeSSE(*this, R, read, H, hap, debug);
}
template <class T>
EngineRHAVX<T>::EngineRHAVX()
{
    // This is the same check for AVX.
    checkAVXSupport();
}
template <class T>
double EngineRHAVX<T>::compute(int R, const char* read, int H, const char* hap, bool debug)
{
    return computeAVX(*this, R, read, H, hap, debug);
}
template <class T>
EngineHRAVX<T>::EngineHRAVX()
{
    checkAVXSupport();
}
template <class T>
double EngineHRAVX<T>::compute(int R, const char* read, int H, const char* hap, bool debug)
{
    return computeAVX(*this, R, read, H, hap, debug);
}

// These are the twelve instantiations the header declares extern: two orientations, two
// precisions, and plain, SSE4.1 and AVX code.
template class EngineRH<float>;
template class EngineRH<double>;
template class EngineHR<float>;
template class EngineHR<double>;
template class EngineRHSSE<float>;
template class EngineRHSSE<double>;
template class EngineHRSSE<float>;
template class EngineHRSSE<double>;
template class EngineRHAVX<float>;
template class EngineRHAVX<double>;
template class EngineHRAVX<float>;
template class EngineHRAVX<double>;

} // namespace pairhmm
