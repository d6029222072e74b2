// Base alignment quality: a banded glocal pair HMM realigns a read with
// events to its reference window; bases whose quality the realignment would
// lower form uncertainty blocks, over which the read's events are spread.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "algo/qcal/align_qual_base.h"
#include "base/error.h"
#include "base/nucleotide.h"

void AlignQualBase::baqGlocal(const char* refText, int lRef, const char* queryText, int lQuery, const uint8_t* quals,
                              int32_t* state, uint8_t* baq)
{
    // d is the chance of opening a gap and e of extending one; EI = 0.25 is the insertion state's
    // emission, the same for each of the four bases.
    const double d = gapOpenProbability, e = gapExtensionProbability;
    const double EI = 0.25;
    // 1-based sequences coded 0..4.
    refLower.resize(size_t(lRef) + 2);
    queryLower.resize(size_t(lQuery) + 2);
    // Index 0 of each copy stays unused so that i and k below count from 1, as the recurrences
    // expect.
    for (int k = 0; k < lRef; ++k) refLower[k + 1] = char(baseCode(refText[k]));
    for (int i = 0; i < lQuery; ++i) queryLower[i + 1] = char(baseCode(queryText[i]));
    const char* ref = refLower.data();
    const char* query = queryLower.data();

    // Band width: at most baqBandWidth, but never narrower than the length difference, or the last
    // query row could not reach the last reference base. With lRef 30, lQuery 10 and width 7:
    // min(30, 7) = 7, then |30 - 10| = 20 > 7 gives 20.
    int bw = std::max(lRef, lQuery);
    if (bw > baqBandWidth) bw = baqBandWidth;
    if (bw < std::abs(lRef - lQuery)) bw = std::abs(lRef - lQuery);
    const int bw2 = bw * 2 + 1;
    // A row holds bw2 diagonals of three states (match, insertion, deletion) plus six spare
    // doubles; setU maps (i, k) into that row.
    const size_t rowSize = size_t(bw2) * 3 + 6;
    const size_t cells = rowSize * (size_t(lQuery) + 1);
    try {
        fwd.assign(cells, 0.0);
        bwd.assign(cells, 0.0);
        scale.assign(size_t(lQuery) + 2, 0.0);
    } catch (const std::bad_alloc&) {
        throw RuntimeError(format_error("Out of memory"));
    }
    auto F = [&](int i) { return fwd.data() + rowSize * size_t(i); };
    auto B = [&](int i) { return bwd.data() + rowSize * size_t(i); };
    // Cells start at 3 because k is counted from x + 1 with x = max(0, i - bw). With bw 7 and i
    // 10, x is 3 and k = 4 lands at (4 - 3 + 1) x 3 = 6.
    auto setU = [&](int i, int k) {
        int x = i - bw;
        x = x > 0 ? x : 0;
        return (k - x + 1) * 3;
    };
    // An ambiguous base on either side emits 1, so it neither helps nor hurts a path; the quality
    // is capped at kQualityCap so 2 x qq + 1 stays inside baqEmissionTable.
    auto emit = [&](int i, int k) {
        const uint8_t r = uint8_t(ref[k]), q = uint8_t(query[i]);
        if (r > 3 || q > 3) return 1.0;
        const int qq = std::min<int>(quals[i - 1], kQualityCap);
        return r == q ? baqEmissionTable[2 * qq + 1] : baqEmissionTable[2 * qq];
    };

    // sM and sI are the chances of ending after a match or an insertion state.
    const double sM = 1.0 / (2 * lQuery + 2), sI = sM;
    double m[9];
    // m is the 3 x 3 transition matrix, row-major from state (M, I, D) to state (M, I, D); the
    // insertion-to-deletion and deletion-to-insertion entries are 0.
    m[0] = (1 - d - d) * (1 - sM);
    m[1] = m[2] = d * (1 - sM);
    m[3] = (1 - e) * (1 - sI);
    m[4] = e * (1 - sI);
    m[5] = 0.;
    m[6] = 1 - e;
    m[7] = 0.;
    m[8] = e;
    // Glocal begin: the read may start at any of the lRef reference bases, so the begin mass is
    // spread evenly over them.
    const double bM = (1 - d) / lRef, bI = d / lRef;
    double* s = scale.data();

    // Forward.
    F(0)[setU(0, 0)] = s[0] = 1.;
    {
        double* fi = F(1);
        double sum = 0.;
        const int beg = 1, end = lRef < bw + 1 ? lRef : bw + 1;
        for (int k = beg; k <= end; ++k) {
            const int u = setU(1, k);
            fi[u + 0] = emit(1, k) * bM;
            fi[u + 1] = EI * bI;
            sum += fi[u] + fi[u + 1];
        }
        // Each row is divided by its sum, kept in s[i], so products over long reads stay in double
        // range; the backward pass reuses the same factors.
        s[1] = sum;
        const int b0 = setU(1, beg), e0 = setU(1, end) + 2;
        for (int k = b0; k <= e0; ++k) fi[k] /= sum;
    }
    for (int i = 2; i <= lQuery; ++i) {
        double* fi = F(i);
        const double* fi1 = F(i - 1);
        const int beg = std::max(1, i - bw), end = std::min(lRef, i + bw);
        double sum = 0.;
        for (int k = beg; k <= end; ++k) {
            const int u = setU(i, k), v11 = setU(i - 1, k - 1), v10 = setU(i - 1, k), v01 = setU(i, k - 1);
            fi[u + 0] = emit(i, k) * (m[0] * fi1[v11 + 0] + m[3] * fi1[v11 + 1] + m[6] * fi1[v11 + 2]);
            fi[u + 1] = EI * (m[1] * fi1[v10 + 0] + m[4] * fi1[v10 + 1]);
            fi[u + 2] = m[2] * fi[v01 + 0] + m[8] * fi[v01 + 2];
            sum += fi[u] + fi[u + 1] + fi[u + 2];
        }
        s[i] = sum;
        // A row whose band holds no reference base has sum 0; it is left unscaled to avoid
        // dividing by zero.
        if (beg <= end) {
            const int b0 = setU(i, beg), e0 = setU(i, end) + 2;
            const double inv = 1. / sum;
            for (int k = b0; k <= e0; ++k) fi[k] *= inv;
        }
    }
    {
        double sum = 0.;
        for (int k = 1; k <= lRef; ++k) {
            const int u = setU(lQuery, k);
            // Keeps only diagonals that exist in the last row's band.
            if (u < 3 || u >= bw2 * 3 + 3) continue;
            sum += F(lQuery)[u + 0] * sM + F(lQuery)[u + 1] * sI;
        }
        s[lQuery + 1] = sum;
    }

    // Backward.
    for (int k = 1; k <= lRef; ++k) {
        const int u = setU(lQuery, k);
        if (u < 3 || u >= bw2 * 3 + 3) continue;
        double* bi = B(lQuery);
        // The end cells take the forward end total as well, so F x B at any cell is the posterior
        // share of that state.
        bi[u + 0] = sM / s[lQuery] / s[lQuery + 1];
        bi[u + 1] = sI / s[lQuery] / s[lQuery + 1];
    }
    for (int i = lQuery - 1; i >= 1; --i) {
        double* bi = B(i);
        const double* bi1 = B(i + 1);
        // Row 1 of the forward pass has no deletion cells, so the deletion state of query base 1
        // gets no backward mass either.
        const double y0 = i > 1 ? 1. : 0.;
        const int beg = std::max(1, i - bw), end = std::min(lRef, i + bw);
        for (int k = end; k >= beg; --k) {
            const int u = setU(i, k), v11 = setU(i + 1, k + 1), v10 = setU(i + 1, k), v01 = setU(i, k + 1);
            // At the last reference base no match step to k + 1 exists.
            const double ee = (k >= lRef ? 0. : emit(i + 1, k + 1)) * bi1[v11];
            bi[u + 0] = ee * m[0] + EI * m[1] * bi1[v10 + 1] + m[2] * bi[v01 + 2];
            bi[u + 1] = ee * m[3] + EI * m[4] * bi1[v10 + 1];
            bi[u + 2] = (ee * m[6] + m[8] * bi[v01 + 2]) * y0;
        }
        if (beg <= end) {
            const int b0 = setU(i, beg), e0 = setU(i, end) + 2;
            const double inv = 1. / s[i];
            for (int k = b0; k <= e0; ++k) bi[k] *= inv;
        }
    }

    // Posterior of every query base.
    for (int i = 1; i <= lQuery; ++i) {
        const double* fi = F(i);
        const double* bi = B(i);
        const int beg = std::max(1, i - bw), end = std::min(lRef, i + bw);
        double sum = 0., max = 0.;
        int maxK = -1;
        for (int k = beg; k <= end; ++k) {
            const int u = setU(i, k);
            double z = fi[u + 0] * bi[u + 0];
            // Only match and insertion states are ranked; a query base is never emitted by a
            // deletion state.
            if (z > max) max = z, maxK = (k - 1) << 2 | 0;
            sum += z;
            z = fi[u + 1] * bi[u + 1];
            if (z > max) max = z, maxK = (k - 1) << 2 | 1;
            sum += z;
        }
        state[i - 1] = maxK;
        int q = 0;
        if (sum > 0.) {
            // p is the chance that the best state is wrong, turned to Phred (4.343 = 10 / ln 10).
            // With max / sum = 0.99, p = 0.01 and q = 20. A p of 0 gives 101, which is then
            // clamped to 99.
            const double p = 1. - max / sum;
            q = p > 0. ? int(-4.343 * std::log(p) + .499) : 100 + 1;
        }
        // A base whose row sum is 0 keeps q = 0 and maxK = -1 and ends at baqMinQuality.
        if (q > 100)
            q = 99;
        else if (q < baqMinQuality)
            q = baqMinQuality;
        baq[i - 1] = uint8_t(q);
    }
}

void AlignQualBase::weighEvents(int L, const uint8_t* drop, const int32_t* flags, double* weights)
{
    // The events inside an uncertain block (bases with a quality drop) are
    // spread evenly over the block, the base before it and the base closing
    // it.  Two blocks that share a base (the closing base of one is the base
    // before the next) form one span, so that no event is counted twice or
    // lost.
    const int32_t* flag3[3] = {flags, flags + L, flags + 2 * size_t(L)};
    double* w3[3] = {weights, weights + L, weights + 2 * size_t(L)};
    for (int ev = 0; ev < 3; ++ev)
        for (int i = 0; i < L; ++i) w3[ev][i] = flag3[ev][i] != 0 ? 1.0 : 0.0;
    auto spread = [&](int from, int to) {
        const double span = double(to - from + 1);
        for (int ev = 0; ev < 3; ++ev) {
            int n = 0;
            for (int x = from; x <= to; ++x) n += flag3[ev][x] != 0;
            const double w = double(n) / span;
            for (int x = from; x <= to; ++x) w3[ev][x] = w;
        }
    };
    int spanFrom = -1, spanTo = -1; // the span waiting to be spread
    int blockStart = -1;
    // end is the closing base, the first base after the block without a drop. With drops at 3, 4
    // and 6: the first block spans [2, 5]; the next starts at 5 <= 5, so the span grows to [2, 7],
    // and each event gets its flag count over the span divided by 6.
    auto closeBlock = [&](int end) {
        const int from = std::max(0, blockStart - 1);
        if (spanFrom >= 0 && from <= spanTo) {
            spanTo = end;
        } else {
            if (spanFrom >= 0) spread(spanFrom, spanTo);
            spanFrom = from;
            spanTo = end;
        }
        blockStart = -1;
    };
    for (int i = 0; i < L; ++i) {
        if (drop[i] != 0) {
            if (blockStart < 0) blockStart = i;
        } else if (blockStart >= 0) {
            closeBlock(i);
        }
    }
    // A block running to the read's end closes on the last base.
    if (blockStart >= 0) closeBlock(L - 1);
    if (spanFrom >= 0) spread(spanFrom, spanTo);
}

bool AlignQualBase::computeBaqErrors(int L, const uint8_t* quals, const char* bases, const char* ref, int refLength,
                                     const int32_t* codes, const int32_t* lengths, int count, int w0, int q0, int q1,
                                     bool skip, const int32_t* flags, double*& weights)
{
    // A true result drops the read, so an empty query range is never aligned.
    if (skip || q0 == q1) return true;
    weightBuf.assign(size_t(3) * L, 0.0);
    stateBuf.assign(size_t(L), -1);
    baqBuf.assign(size_t(L), 0);
    dropBuf.assign(size_t(L), 0);
    if (q1 - q0 == 1) {
        std::fprintf(stderr, "Warning: query length is 1. Skip this read\n");
        return true;
    }
    // An empty reference or a query range reaching past the read also drops it.
    if (refLength <= 0 || q0 < 0 || q1 > L) return true;
    // Results are written from offset q0 into full-length buffers, so they are indexed by read
    // offset; bases outside [q0, q1) keep state -1 and BAQ 0.
    baqGlocal(ref, refLength, bases + q0, q1 - q0, quals + q0, stateBuf.data() + q0, baqBuf.data() + q0);

    // Quality drop per base.
    uint8_t* drop = dropBuf.data();
    // p walks read offsets and g reference offsets from the aligned start; w0 places the aligned
    // start in the window, so a match base is expected at window base w0 + g + (i - p).
    int p = 0;
    int64_t g = 0;
    for (int j = 0; j < count; ++j) {
        const int n = lengths[j];
        switch (codes[j]) {
        case SEG_MATCH:
            for (int i = p; i < p + n && i < L; ++i) {
                const int64_t expected = w0 + g + (i - p);
                const int32_t st = stateBuf[size_t(i)];
                const uint8_t q = quals[i];
                // If the best HMM state is an insertion or lies at another reference base, the
                // drop is the base's quality above the floor; otherwise it is the quality minus
                // the BAQ, for example 30 - 22 = 8, and 0 when the BAQ is higher.
                if (st < 0 || (st & 3) != 0 || (st >> 2) != expected)
                    drop[i] = uint8_t(q - baqMinQuality);
                else
                    drop[i] = baqBuf[size_t(i)] <= q ? uint8_t(q - baqBuf[size_t(i)]) : 0;
            }
            p += n;
            g += n;
            break;
        case SEG_INS:
            for (int i = p; i < p + n && i < L; ++i) drop[i] = 0;
            p += n;
            break;
        case SEG_DEL:
            g += n;
            break;
        // Clip segments take both a read and a reference step here, with no drop.
        case SEG_CLIP:
            for (int i = p; i < p + n && i < L; ++i) drop[i] = 0;
            p += n;
            g += n;
            break;
        default:
            std::fprintf(stderr, "Error: unrecognized CIGAR operator2 %d\n", codes[j]);
            return true;
        }
    }
    // If the segments do not account for exactly L read bases, every drop is cleared, so each
    // event counts with its own flag.
    if (p != L || (count == 0 && L > 0)) std::fill(drop, drop + L, 0);

    weighEvents(L, drop, flags, weightBuf.data());
    // weights points into weightBuf and stays valid only until this object's next call.
    weights = weightBuf.data();
    return false;
}
