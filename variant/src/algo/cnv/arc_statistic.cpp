// The search for the arc whose mean differs most from the rest of a
// segment's centred values (seen as a circle): exhaustive with block bounds
// on the observed values and the exhaustive test's permutations, and over
// short arcs only on the permutations of the hybrid test.
//
// An arc (i, j), i < j, holds the values x[i+1..j]; with partial sums P its
// sum is P[j] - P[i] and its statistic (P[j] - P[i])^2 n / (L (n - L)) for
// length L = j - i.  Since the values sum to zero, an arc and its complement
// have sums of one size, so an arc holding the first values is found as the
// complement that reaches the last value.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "algo/cnv/segmentation.h"
#include "base/error.h"

namespace {

struct Block {
    int32_t first = 0, last = 0; // inclusive
    double min = 0, max = 0;
    int32_t minAt = 0, maxAt = 0;
};

// nb blocks over n partial sums; block b ends at round((b + 1) n / nb) - 1
// (halves away from zero), the last one at n - 1.  The extremes keep the
// first position that reaches them.
// Working arrays, kept per thread: the permutation tests search thousands
// of shuffles of one segment.
thread_local std::vector<double> tPartial;
thread_local std::vector<Block> tBlocks;

const std::vector<Block>& makeBlocks(const std::vector<double>& p, int32_t n, int32_t nb)
{
    std::vector<Block>& blocks = tBlocks;
    blocks.assign(nb, Block{});
    int32_t first = 0;
    for (int32_t b = 0; b < nb; ++b) {
        int32_t last = b + 1 == nb ? n - 1 : static_cast<int32_t>(std::lround(static_cast<double>(b + 1) * n / nb)) - 1;
        last = std::min(std::max(last, first), n - 1);
        Block& k = blocks[b];
        k.first = first;
        k.last = last;
        k.min = k.max = p[first];
        k.minAt = k.maxAt = first;
        for (int32_t t = first + 1; t <= last; ++t) {
            if (p[t] < k.min) {
                k.min = p[t];
                k.minAt = t;
            }
            if (p[t] > k.max) {
                k.max = p[t];
                k.maxAt = t;
            }
        }
        first = last + 1;
    }
    return blocks;
}

const std::vector<double>& partialSums(const double* x, int32_t n)
{
    std::vector<double>& p = tPartial;
    p.resize(n);
    double s = 0;
    for (int32_t t = 0; t < n; ++t) {
        s += x[t];
        p[t] = s;
    }
    return p;
}

// The largest |P[i + span] - P[i]| over i in [from, to] (the first i
// reaching it); 0 when the range is empty.
double widestGap(const std::vector<double>& p, int32_t span, int32_t from, int32_t to, int32_t* at)
{
    from = std::max(from, 0);
    to = std::min(to, static_cast<int32_t>(p.size()) - 1 - span);
    double best = 0;
    if (at != nullptr) *at = from;
    for (int32_t i = from; i <= to; ++i) {
        const double g = std::fabs(p[i + span] - p[i]);
        if (g > best) {
            best = g;
            if (at != nullptr) *at = i;
        }
    }
    return best;
}

} // namespace

double Segment::searchArc(int32_t& bi, int32_t& bj) const
{
    const int32_t n = count;
    const double* x = data.data();
    const std::vector<double>& p = partialSums(x, n);
    const double dn = n;
    auto scaled = [&](double s, int32_t len) { return s * s * dn / (static_cast<double>(len) * (n - len)); };

    const int32_t nb = n < 50 ? 1 : static_cast<int32_t>(std::lround(std::sqrt(static_cast<float>(n))));
    const std::vector<Block>& blocks = makeBlocks(p, n, nb);

    double psmin = 0, psmax = 0;
    int32_t atMin = n - 1, atMax = n - 1;
    for (const Block& k : blocks) {
        if (k.min < psmin) {
            psmin = k.min;
            atMin = k.minAt;
        }
        if (k.max > psmax) {
            psmax = k.max;
            atMax = k.maxAt;
        }
    }
    bi = std::min(atMin, atMax);
    bj = std::max(atMin, atMax);
    double m = 0;
    const double range = psmax - psmin;
    if (range > 0) {
        // Both extremes at one position (the rounding residue of centring
        // flat values, all on one side of zero): no arc yet.
        m = bj > bi ? scaled(range, bj - bi) : 0;

        // Candidate block pairs whose bound can beat the first arc.
        struct Pair {
            int32_t a, b;
            double bound;
            int32_t len;
            double key;
        };
        thread_local std::vector<Pair> pairs;
        pairs.clear();
        const int32_t longest = n - minWidth;
        auto lengths = [&](int32_t a, int32_t b, int32_t& lmin, int32_t& lmax) {
            lmax = std::min(blocks[b].last - blocks[a].first, longest);
            lmin = a == b ? 1 : blocks[b].first - blocks[a].last;
            lmin = std::max(lmin, minWidth);
        };
        for (int32_t a = 0; a < nb; ++a)
            for (int32_t b = a; b < nb; ++b) {
                int32_t lmin, lmax;
                lengths(a, b, lmin, lmax);
                const double d1 = std::fabs(blocks[a].max - blocks[b].min);
                const double d2 = std::fabs(blocks[b].max - blocks[a].min);
                const double d = std::max(d1, d2);
                const double denom =
                    std::min(static_cast<double>(lmin) * (n - lmin), static_cast<double>(lmax) * (n - lmax));
                const double bound = d * d * dn / denom;
                if (!(bound >= m)) continue;
                int32_t len;
                double diff;
                if (d1 < d2) {
                    len = std::abs(blocks[b].maxAt - blocks[a].minAt);
                    diff = blocks[b].max - blocks[a].min;
                } else {
                    len = std::abs(blocks[b].minAt - blocks[a].maxAt);
                    diff = blocks[a].max - blocks[b].min;
                }
                const double key = len > 0 && len < n ? scaled(diff, len) : 0;
                pairs.push_back(Pair{a, b, bound, len, key});
            }
        std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& u, const Pair& v) { return u.key < v.key; });

        for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
            if (!(it->bound >= m)) continue;
            const Block& A = blocks[it->a];
            const Block& B = blocks[it->b];
            int32_t lmin, lmax;
            lengths(it->a, it->b, lmin, lmax);
            const int32_t h = std::min(it->len, n - it->len);
            auto scan = [&](int32_t len) {
                int32_t at = 0;
                const double g =
                    widestGap(p, len, std::max(B.first - len, A.first), std::min(A.last, B.last - len), &at);
                const double s = scaled(g, len);
                if (s > m) {
                    m = s;
                    bi = at;
                    bj = at + len;
                }
            };
            if (lmin <= n / 2 && lmin <= h)
                for (int32_t len = lmin; len <= h; ++len) scan(len);
            const int32_t H = n - h;
            if (lmax >= n / 2 && H <= lmax)
                for (int32_t len = lmax; len >= H; --len) scan(len);
        }
    }

    return m + 0.0001 < tss ? m / ((tss - m) / (n - 2)) : (n - 2) * m;
}

std::unique_ptr<Segment> Segment::maxArc() const
{
    const int32_t n = count;
    if (n < 3) {
        // Too few values for an arc with a rest to compare against.
        auto none = std::make_unique<Segment>(contig, start + std::max(n, 0), start + std::max(n, 0), owner,
                                              std::vector<double>{});
        none->stat = 0;
        return none;
    }
    int32_t bi = 0, bj = 0;
    const double t = searchArc(bi, bj);
    std::vector<double> values;
    if (bj > bi) values.assign(data.begin() + bi + 1, data.begin() + bj + 1);
    auto arc = std::make_unique<Segment>(contig, start + bi + 1, start + bj + 1, owner, std::move(values));
    arc->stat = t;
    return arc;
}

double Segment::maxArcStatistic() const
{
    if (count < 3) return 0;
    int32_t bi = 0, bj = 0;
    return searchArc(bi, bj);
}

double Segment::maxShortArcStatistic(int32_t k) const
{
    const int32_t n = count;
    if (k < 1 || n < k)
        throw InvalidArgument(format_error("The short-arc search needs at least kmax (%s) values; %s given.",
                                           std::to_string(k).c_str(), std::to_string(n).c_str()));
    const int32_t w = minWidth;
    const std::vector<double>& p = partialSums(data.data(), n);
    const double dn = n;
    auto f = [&](int32_t len) { return dn / (static_cast<double>(len) * (n - len)); };
    const int32_t nb = static_cast<int32_t>(static_cast<double>(n) / k);
    const std::vector<Block>& blocks = makeBlocks(p, n, nb);
    double m = 0;

    for (const Block& b : blocks) {
        if (b.last <= b.first) continue;
        const int32_t len = std::abs(b.minAt - b.maxAt);
        if (len >= w && len <= k) m = std::max(m, (b.max - b.min) * (b.max - b.min) * f(len));
    }
    if (k >= w) {
        // Lengths w, w + 1, ... while the bound c f(L) can still beat m.
        auto lengthsFrom = [&](double c, auto&& gapOf) {
            if (!(m <= c * f(w))) return;
            for (int32_t len = w;; ++len) {
                const double g = gapOf(len);
                m = std::max(m, g * g * f(len));
                if (!(len < k && m <= c * f(len + 1))) break;
            }
        };
        auto across = [](double a, double c2) { return std::fabs(c2) <= std::fabs(a) ? a * a : c2 * c2; };

        const Block& b0 = blocks[0];
        lengthsFrom((b0.max - b0.min) * (b0.max - b0.min),
                    [&](int32_t len) { return widestGap(p, len, 0, b0.last - len, nullptr); });
        // Arcs that wrap around the circle, seen through their complements.
        const Block& bl = blocks[nb - 1];
        lengthsFrom(across(b0.max - bl.min, bl.max - b0.min),
                    [&](int32_t len) { return widestGap(p, n - len, 0, len - 1, nullptr); });
        for (int32_t b = 1; b < nb; ++b) {
            const Block& cur = blocks[b];
            const Block& prev = blocks[b - 1];
            lengthsFrom((cur.max - cur.min) * (cur.max - cur.min),
                        [&](int32_t len) { return widestGap(p, len, cur.first, cur.last - len, nullptr); });
            lengthsFrom(across(cur.max - prev.min, prev.max - cur.min),
                        [&](int32_t len) { return widestGap(p, len, cur.first - len, cur.first - 1, nullptr); });
        }
    }
    return m + 0.0001 <= tss ? m / ((tss - m) / (n - 2)) : (n - 2) * m;
}
