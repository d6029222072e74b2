// Whether a cut is significant: permutation tests of the best arc (over all
// arcs, or over short arcs after a tail approximation for long segments),
// two-sample permutation p-values of the edges of an inner arc, and the
// process-wide early-stopping table that ends a permutation loop as soon as
// its outcome is settled.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/cnv/mt_random.h"
#include "algo/cnv/segmentation.h"
#include "base/error.h"
#include "base/log_math.h"

namespace {

std::vector<int32_t> gBoundary;
// The values the table was built for.
int32_t gBoundaryNperm = -1;
double gBoundaryAlpha = -1;
double gBoundaryEta = -1;

double normalCdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// The Siegmund correction of the tail: exp of ln 2 - 2 ln x - 2 sum over
// j of Phi(-x sqrt(j) / 2) / j, summed in doubling batches until settled.
double nu(double x, double tol)
{
    if (x <= 0.01) return std::exp(-0.583 * x);
    double lambda = std::log(2.0) - 2 * std::log(x);
    double before = lambda;
    int32_t j = 1;
    for (; j <= 2; ++j) lambda -= 2 * normalCdf(-x * std::sqrt(static_cast<double>(j)) / 2) / j;
    for (int32_t batch = 2; std::fabs((lambda - before) / lambda) > tol; batch *= 2) {
        before = lambda;
        for (int32_t end = j + batch; j < end; ++j)
            lambda -= 2 * normalCdf(-x * std::sqrt(static_cast<double>(j)) / 2) / j;
    }
    return std::exp(lambda);
}

// ln C(a, j), or -inf when a < j.
double lnChoose(int32_t a, int32_t j)
{
    if (j < 0 || a < j) return -INFINITY;
    return log10BinomialCoefficient<double>(a, j) * std::log(10.0);
}

double choose(int32_t a, int32_t j)
{
    const double l = lnChoose(a, j);
    return std::isinf(l) ? 0 : std::exp(l);
}

// P(X <= k) of the hypergeometric count of marked items among c drawn from
// N of which Z are marked: the terms from the lowest possible count up, each
// from the one before by the ratio of neighbouring probabilities.
double hypergeometricCdf(int32_t k, int32_t c, int32_t Z, int32_t N)
{
    const int32_t low = std::max(0, Z + c - N);
    if (k < low) return 0;
    if (k >= std::min(Z, c)) return 1;
    double term = std::exp(lnChoose(Z, low) + lnChoose(N - Z, c - low) - lnChoose(N, c));
    double total = term;
    for (int32_t x = low; x < k; ++x) {
        term *= static_cast<double>(Z - x) * (c - x) / (static_cast<double>(x + 1) * (N - Z - c + x + 1));
        total += term;
    }
    return std::min(total, 1.0);
}

// The permutation loop of both tests: nrejc exceedances are allowed; the
// table section of nrejc + 1 entries ends the loop early.
bool permutationLoop(const Segment& s, const Segment& m, int32_t nrejc, bool hybrid)
{
    const std::vector<int32_t>& table = stoppingBoundary();
    const char* mode = hybrid ? "Hybrid" : "Brute-force";
    int64_t k = static_cast<int64_t>(nrejc) * (nrejc + 1) / 2;
    const int64_t sectionEnd = k + nrejc; // last entry of the section
    if (sectionEnd >= static_cast<int64_t>(table.size()))
        throw RuntimeError(format_error("The early-stopping table holds no section for %s exceedances.",
                                        std::to_string(nrejc + 1).c_str()));
    Segment r(s);
    int32_t nrej = 0;
    for (int32_t np = 0; np < s.nperm; ++np) {
        r.shuffleFrom(s.data.data());
        const double p = hybrid ? r.maxShortArcStatistic(s.kmax) : r.maxArcStatistic();
        if (p >= m.stat) {
            ++nrej;
            ++k;
        }
        if (nrej > nrejc) {
            if (cnvDebugLevel == 2) std::fprintf(stderr, "nrej reached %d with np = %d in %s mode.\n", nrejc, np, mode);
            return false;
        }
        if (np + 1 >= table[k]) {
            if (cnvDebugLevel == 2)
                std::fprintf(stderr, "seg bdry reached %d with np = %d in %s mode.\n", table[k], np, mode);
            return true;
        }
    }
    return true;
}

} // namespace

void Segment::shuffleFrom(const double* source)
{
    if (source != nullptr && source != data.data()) data.assign(source, source + count);
    MTRandom& rng = mtRandom();
    for (int32_t i = count - 1; i >= 0; --i) {
        const int32_t j = static_cast<int32_t>(rng.uniform() * (i + 1));
        if (j < i) std::swap(data[j], data[i]);
    }
}

double Segment::permutationPValue(int32_t nL, int32_t nR, const double* x) const
{
    if (nL == 1 || nR == 1) return 1;
    const int32_t n = nL + nR;
    std::vector<double> w(x, x + n);
    double sl = 0, sr = 0, q = 0;
    for (int32_t i = 0; i < nL; ++i) sl += w[i];
    for (int32_t i = nL; i < n; ++i) sr += w[i];
    for (double v : w) q += v * v;
    const double xbar = (sl + sr) / n;
    const double qc = q - xbar * n * xbar;
    int32_t ns;
    double o, t;
    if (nL <= nR) {
        ns = nL;
        o = 0.99999 * std::fabs(sl / nL - xbar);
        t = o * o * nL * n / nR;
    } else {
        ns = nR;
        o = 0.99999 * std::fabs(sr / nR - xbar);
        t = o * o * nR * n / nL;
    }
    const double tt = t / ((qc - t) / (n - 2));
    if (tt > 25 && ns > 9) return 0;
    MTRandom& rng = mtRandom();
    int32_t hits = 0;
    for (int32_t perm = 0; perm < nperm; ++perm) {
        double s = 0;
        for (int32_t p = n - 1; p >= n - ns; --p) {
            const int32_t r = static_cast<int32_t>(rng.uniform() * (p + 1));
            std::swap(w[p], w[r]);
            s += w[p];
        }
        if (std::fabs(s / ns - xbar) >= o) ++hits;
    }
    return static_cast<double>(hits) / nperm;
}

double Segment::tailProbability(double b) const
{
    const int32_t n = count;
    const double d = (0.5 - delta) / ngrid;
    const double c = b / std::sqrt(static_cast<double>(n));
    double t = 0.5 - 0.5 * d;
    double l = (0.5 - d) + d;
    double sum = 0;
    auto F = [](double y) { return 8 * y / (1 - 4 * y * y) + 2 * std::log((1 + 2 * y) / (1 - 2 * y)); };
    for (int32_t g = 0; g < ngrid; ++g) {
        t += d;
        const double x = c / std::sqrt(t * (1 - t));
        const double v = nu(x, tol);
        sum += (F(l + d - 0.5) - F(l - 0.5)) * v * v;
        l += d;
    }
    return std::exp(-b * b / 2) * b * b * b * 0.19947114 * sum;
}

bool Segment::arcIsSignificant(const Segment& m, double b) const
{
    if (!hybrid) return permutationLoop(*this, m, static_cast<int32_t>(nperm * alpha), false);
    const double tp = tailProbability(b);
    if (tp > alpha) return false;
    return permutationLoop(*this, m, static_cast<int32_t>((alpha - tp) * nperm), true);
}

// ---------------------------------------------------------------- the table

const std::vector<int32_t>& stoppingBoundary() { return gBoundary; }

double boundaryExceedProbability(int32_t N, int32_t Z, double e, int32_t* section)
{
    int32_t lo = 1;
    for (int32_t k = 0; k < Z; ++k) {
        int32_t a = lo, hi = N;
        while (hi - a >= 2) {
            const int32_t mid = (a + hi) / 2;
            if (hypergeometricCdf(k, mid, Z, N) <= e)
                hi = mid;
            else
                a = mid;
        }
        section[k] = hi;
        lo = hi + 1;
    }
    const int32_t* b = section;
    double total = choose(N - b[0], Z);
    if (Z > 1) total += b[0] * choose(N - b[1], Z - 1);
    if (Z > 2) total += (choose(b[0], 2) + b[0] * static_cast<double>(b[1] - b[0])) * choose(N - b[2], Z - 2);
    for (int32_t i = 3; i < Z; ++i) {
        const double inner =
            choose(b[i - 3], i) + choose(b[i - 3], i - 1) * (b[i - 1] - b[i - 3]) +
            choose(b[i - 3], i - 2) *
                (static_cast<double>(b[i - 2] - b[i - 3]) * (b[i - 1] - b[i - 2]) + choose(b[i - 2] - b[i - 3], 2));
        total += inner * choose(N - b[i], Z - i);
    }
    return total / choose(N, Z);
}

void buildStoppingBoundary(int32_t nperm, double alpha, double eta)
{
    const int64_t zmax = static_cast<int64_t>(std::floor(nperm * alpha) + 1);
    const int64_t entries = zmax * (zmax + 1) / 2;
    if (zmax < 1 || zmax > nperm || entries > INT32_MAX)
        throw InvalidArgument(format_error("Cannot build the early-stopping table for %s permutations at level %s.",
                                           std::to_string(nperm).c_str(), std::to_string(alpha).c_str()));
    std::vector<int32_t> table(static_cast<size_t>(entries), 0);
    table[0] = nperm - static_cast<int32_t>(nperm * eta);
    double eta0 = eta;
    for (int32_t z = 2; z <= zmax; ++z) {
        int32_t* section = table.data() + static_cast<int64_t>(z - 1) * z / 2;
        double hi = 1.1 * eta0, lo = 0.25 * eta0;
        double pHi = boundaryExceedProbability(nperm, z, hi, section);
        double pLo = boundaryExceedProbability(nperm, z, lo, section);
        while ((hi - lo) / lo > 0.01) {
            eta0 = lo + (eta - pLo) * (hi - lo) / (pHi - pLo);
            const double p = boundaryExceedProbability(nperm, z, eta0, section);
            if (p > eta) {
                hi = eta0;
                pHi = p;
            } else {
                lo = eta0;
                pLo = p;
            }
        }
    }
    gBoundary.swap(table);
    gBoundaryNperm = nperm;
    gBoundaryAlpha = alpha;
    gBoundaryEta = eta;
}

void ensureStoppingBoundary(const Segments& s)
{
    // A table built for other values would stop the loops at the wrong
    // counts (or be too short for them): it is built again.
    if (!gBoundary.empty() && gBoundaryNperm == s.nperm && gBoundaryAlpha == s.alpha && gBoundaryEta == s.eta) return;
    buildStoppingBoundary(s.nperm, s.alpha, s.eta);
}
