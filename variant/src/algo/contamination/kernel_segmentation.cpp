/*
 * Cuts a sequence of n points into contiguous segments by kernel change-point detection. decompose
 * turns a dim x dim kernel matrix and an n x dim matrix into per-point features and their squared
 * norms through a LAPACK SVD. rangeCost gives the scatter of a range of features about their mean.
 * choose scores each possible boundary with sliding windows, takes local minima of that score as
 * candidates via Persistence1D, drops candidates one at a time and keeps the count with the lowest
 * penalised cost. decompose must run before choose or rangeCost, since both read features and
 * norms.
 */
#include "algo/contamination/kernel_segmentation.h"

#include <cmath>

#include "base/error.h"
#include "base/lapack.h"
#include "external/persistence1d.h"

bool svd::compute(double* A, char jobu, char jobvt, bool copy)
{
    // Only the 'S' (thin) and 'N' (none) job codes and positive sizes are accepted; k is the
    // number of singular values.
    if ((jobu != 'S' && jobu != 'N') || (jobvt != 'S' && jobvt != 'N') || m <= 0 || n <= 0) return false;
    k = std::min(m, n);
    std::vector<double> copied;
    double* a = A;
    // dgesvd overwrites its input matrix, so copy keeps the caller's A intact; with copy false, A
    // is destroyed.
    if (copy) {
        copied.assign(A, A + size_t(m) * size_t(n));
        a = copied.data();
    }
    singularValues.assign(size_t(k), 0.0);
    // With 'N' the buffers hold one element, so LAPACK still gets a valid pointer.
    U.assign(jobu == 'S' ? size_t(m) * size_t(k) : 1, 0.0);
    Vt.assign(jobvt == 'S' ? size_t(k) * size_t(n) : 1, 0.0);
    const int lda = m, ldu = m, ldvt = k;
    // lwork = -1 makes the first call only report the optimal workspace size in query; the second
    // call does the decomposition.
    int info = 0, lwork = -1;
    double query = 0;
    lapack::dgesvd(&jobu, &jobvt, &m, &n, a, &lda, singularValues.data(), U.data(), &ldu, Vt.data(), &ldvt, &query,
                   &lwork, &info);
    if (info != 0) return false;
    lwork = std::max(1, int(query));
    std::vector<double> work(static_cast<size_t>(lwork));
    lapack::dgesvd(&jobu, &jobvt, &m, &n, a, &lda, singularValues.data(), U.data(), &ldu, Vt.data(), &ldvt, work.data(),
                   &lwork, &info);
    return info == 0;
}

void KernelSegmentationBase::decompose(std::vector<double>& K, const std::vector<double>& C, int32_t n)
{
    svd s;
    s.m = s.n = dim;
    // K is decomposed in place (copy false), so its contents are lost; LAPACK is column-major, so
    // U(i, j) sits at U[j * dim + i].
    if (!s.compute(K.data(), 'S', 'S', false))
        throw RuntimeError(format_error("Could not perfrom on reduced Kernel matrix."));
    // W(i, j) = U(i, j) / sqrt(s_j + 1e-10); feature(p, j) = sum_i C(p, i) W(i, j).
    std::vector<double> W(size_t(dim) * size_t(dim));
    for (int32_t j = 0; j < dim; ++j) {
        // The 1e-10 keeps a zero singular value from dividing by zero; such a direction gets scale
        // 1e5.
        const double scale = 1.0 / std::sqrt(s.singularValues[size_t(j)] + 1e-10);
        for (int32_t i = 0; i < dim; ++i)
            W[size_t(i) * size_t(dim) + size_t(j)] = s.U[size_t(j) * size_t(dim) + size_t(i)] * scale;
    }
    features.assign(size_t(n), std::vector<double>(size_t(dim), 0.0));
    norms.assign(size_t(n), 0.0);
    // Row p of C (row-major, n rows of dim values) maps to f_p = C_p W, so f_p·f_q = C_p U S^-1 Uᵀ
    // C_qᵀ; norms holds the squared length, not the length.
    for (int32_t p = 0; p < n; ++p) {
        std::vector<double>& f = features[size_t(p)];
        const double* c = &C[size_t(p) * size_t(dim)];
        for (int32_t i = 0; i < dim; ++i) {
            const double ci = c[i];
            const double* w = &W[size_t(i) * size_t(dim)];
            for (int32_t j = 0; j < dim; ++j) f[size_t(j)] += ci * w[j];
        }
        double sq = 0;
        for (double v : f) sq += v * v;
        norms[size_t(p)] = sq;
    }
}

double KernelSegmentationBase::rangeCost(int32_t s, int32_t e) const
{
    // Indexes wrap modulo n: the loop runs from s until it meets e mod n, so e = n stops at the
    // last point, and s equal to e mod n takes all n points.
    const int32_t n = int32_t(features.size());
    std::vector<double> F(size_t(dim), 0.0);
    double N = 0;
    int32_t c = 0;
    int32_t i = s;
    do {
        N += norms[size_t(i)];
        for (int32_t j = 0; j < dim; ++j) F[size_t(j)] += features[size_t(i)][size_t(j)];
        ++c;
        i = (i + 1) % n;
    } while (i != e % n);
    double sq = 0;
    for (double v : F) sq += v * v;
    // Sum of squared norms minus |sum|^2 / c is the scatter about the mean: for one-dimensional
    // features 1 and 3, N = 10, sq = 16, c = 2, giving 2 = (1-2)^2 + (3-2)^2.
    return N - sq / c;
}

void KernelSegmentationBase::choose(int32_t n)
{
    // Costs of the circular windows [k, k + size) for every k.
    auto windowCosts = [&](int32_t size) {
        std::vector<double> costs(static_cast<size_t>(n));
        std::vector<double> F(size_t(dim), 0.0);
        double N = 0, sq = 0;
        for (int32_t t = 0; t < size; ++t) {
            // The window starts at n - 1 so the first step of the loop below drops that point and
            // yields [0, size).
            const int32_t p = (n - 1 + t) % n;
            N += norms[size_t(p)];
            for (int32_t j = 0; j < dim; ++j) F[size_t(j)] += features[size_t(p)][size_t(j)];
        }
        for (double v : F) sq += v * v;
        for (int32_t k = 0; k < n; ++k) {
            // x leaves and y enters: |F-x|^2 = |F|^2 - 2x·(F-x) - |x|^2 and |F+y|^2 = |F|^2 + 2y·F
            // + |y|^2, with both squared norms applied at the end, so each step costs O(dim)
            // instead of O(size·dim).
            const std::vector<double>& x = features[size_t((k + n - 1) % n)];
            const std::vector<double>& y = features[size_t((k + size - 1) % n)];
            const double nx = norms[size_t((k + n - 1) % n)], ny = norms[size_t((k + size - 1) % n)];
            N += ny - nx;
            double dot = 0;
            for (int32_t j = 0; j < dim; ++j) dot += x[size_t(j)] * (F[size_t(j)] - x[size_t(j)]);
            sq -= 2 * dot;
            for (int32_t j = 0; j < dim; ++j) F[size_t(j)] -= x[size_t(j)];
            dot = 0;
            for (int32_t j = 0; j < dim; ++j) dot += y[size_t(j)] * F[size_t(j)];
            sq += 2 * dot;
            for (int32_t j = 0; j < dim; ++j) F[size_t(j)] += y[size_t(j)];
            sq += ny - nx;
            costs[size_t(k)] = N - sq / size;
        }
        return costs;
    };
    const int32_t w = window;
    const std::vector<double> costW = windowCosts(w), cost2W = windowCosts(2 * w);
    std::vector<float> h(static_cast<size_t>(n));
    for (int32_t k = 0; k < n; ++k) {
        // costW[b] covers the w points ending at k, costW[a] the w points after k, and cost2W[b]
        // both; merging never lowers scatter, so h[k] ≤ 0 and is most negative where a cut after k
        // best separates its neighbours.
        const size_t a = size_t((k + 1) % n), b = size_t(((k - w + 1) % n + n) % n);
        h[size_t(k)] = float(costW[a]) + float(costW[b]) - float(cost2W[b]);
    }

    p1d::Persistence1D persistence;
    persistence.run(h);
    const int32_t global = persistence.GetGlobalMinimumIndex(false);
    // Minima at the first or last point are never candidates; other minima join the global one
    // until maxCandidates is reached.
    if (global != 0 && global != n - 1) candidates.push_back(global);
    const auto& pairs = persistence.pairs();
    for (auto it = pairs.rbegin(); it != pairs.rend() && int32_t(candidates.size()) < maxCandidates; ++it) {
        const int32_t m = it->minIndex;
        if (m != 0 && m != n - 1 && m != global) candidates.push_back(m);
    }
    std::sort(candidates.begin(), candidates.end());

    // Initial segments, then backward elimination of the candidates.
    const int32_t C = int32_t(candidates.size());
    std::vector<Segment> segs;
    int32_t from = 0;
    // Candidate c is a boundary after point c, so segments are [from, c + 1) and never wrap.
    for (int32_t c : candidates) {
        segs.push_back({from, c + 1, rangeCost(from, c + 1)});
        from = c + 1;
    }
    segs.push_back({from, n, rangeCost(from, n)});
    std::vector<int32_t> live = candidates, removed(size_t(C), 0);
    std::vector<double> delta(size_t(C) + 1, 0.0);
    // Each round merges the adjacent pair whose union raises the cost least; removed[r] is the
    // boundary dropped when r remain and delta[r] the total rise over keeping all C, so the first
    // k entries of removed are the k boundaries left at that stage.
    for (int32_t r = C - 1; r >= 0; --r) {
        double best = 1e10;
        size_t at = 0;
        for (size_t i = 0; i + 1 < segs.size(); ++i) {
            const double inc = rangeCost(segs[i].start, segs[i + 1].end) - segs[i].cost - segs[i + 1].cost;
            if (inc < best) {
                best = inc;
                at = i;
            }
        }
        removed[size_t(r)] = live[at];
        delta[size_t(r)] = best + delta[size_t(r) + 1];
        live.erase(live.begin() + std::ptrdiff_t(at));
        segs[at] = {segs[at].start, segs[at + 1].end, segs[at].cost + best + segs[at + 1].cost};
        segs.erase(segs.begin() + std::ptrdiff_t(at) + 1);
    }
    int32_t kBest = 0;
    double pBest = 0;
    for (int32_t k = 0; k <= C; ++k) {
        // k = 0 carries no penalty, since k·log(...) is 0 and the 1e-10 avoids dividing by zero;
        // for n = 100, k = 2 the log term is 2·log(50) ≈ 7.82 times logLinearPenalty. Strict <
        // keeps the smaller k on ties.
        const double p = delta[size_t(k)] + linearPenalty * k + logLinearPenalty * k * std::log(n / (k + 1e-10));
        if (k == 0 || p < pBest) {
            pBest = p;
            kBest = k;
        }
    }
    candidates.assign(removed.begin(), removed.begin() + kBest);
    std::sort(candidates.begin(), candidates.end());
    // The final segments carry cost 0; only their bounds are set.
    segments.clear();
    from = 0;
    for (int32_t c : candidates) {
        segments.push_back({from, c + 1, 0.0});
        from = c + 1;
    }
    segments.push_back({from, n, 0.0});
}
