#include "base/rank_sum.h"

#include "base/digamma_erf.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

double rankSumZ(const int& direction, int n1, int n2, const RankTieGroups& ties)
{
    if (n1 == 0 || n2 == 0) return std::numeric_limits<double>::quiet_NaN();
    if (n1 <= 9 && n2 <= 9) return rankSumExact(n1, n2, ties);

    // W = 2U: sum over sample 1 of twice its mid-ranks, minus n1(n1 + 1).
    // The tie term T and F = N(N^2 - 1) grow with the cube of the depth, so
    // they are kept in 128 bits (exact for any int counts).
    int64_t w = 0, d = 0;
    __int128 t = 0;
    for (const auto& [c1, c2] : ties) {
        const int64_t g = int64_t(c1) + c2;
        w += int64_t(c1) * (2 * d + g + 1);
        t += __int128(g) * (__int128(g) * g - 1);
        d += g;
    }
    w -= int64_t(n1) * (n1 + 1);
    const int64_t n = int64_t(n1) + n2;
    const __int128 f = __int128(n) * (__int128(n) * n - 1);
    if (f == t) return 0.0;
    const double n1n2 = double(n1) * double(n2);
    const double v = n1n2 * double(n + 1) * (1.0 - double(t) / double(f)) / 3.0;
    const int64_t diff = w - int64_t(n1) * n2;
    int s;
    if (direction != 0)
        s = direction > 0 ? 1 : -1;
    else
        s = diff > 0 ? 1 : (diff < 0 ? -1 : 0);
    return double(diff - s) / std::sqrt(v);
}

double rankSumExact(int n1, int n2, const RankTieGroups& ties)
{
    const int n = n1 + n2;
    if (n1 < 0 || n2 < 0) return std::numeric_limits<double>::quiet_NaN();
    // Twice the mid-rank of every position, and the observed W.
    std::vector<int> rank2;
    rank2.reserve(size_t(n));
    int64_t w = 0;
    int d = 0;
    for (const auto& [c1, c2] : ties) {
        const int f = c1 + c2;
        const int r = 2 * d + f + 1;
        for (int i = 0; i < f; ++i) rank2.push_back(r);
        w += int64_t(c1) * r;
        d += f;
    }
    rank2.resize(size_t(n), 0); // tie groups that do not cover n1 + n2 values
    w -= int64_t(n1) * (n1 + 1);

    // Every arrangement of n1 marks over the n positions, in lexicographic
    // order from the sorted pattern; W' counted in a histogram.
    const int64_t bins = 2 * int64_t(n1) * n2 + 1;
    std::vector<uint64_t> hist(size_t(bins), 0);
    std::vector<char> pattern(size_t(n), 0);
    std::fill(pattern.end() - n1, pattern.end(), 1);
    uint64_t total = 0;
    do {
        int64_t wp = 0;
        for (int i = 0; i < n; ++i)
            if (pattern[i]) wp += rank2[i];
        wp -= int64_t(n1) * (n1 + 1);
        if (wp >= 0 && wp < bins) ++hist[size_t(wp)];
        ++total;
    } while (std::next_permutation(pattern.begin(), pattern.end()));

    uint64_t below = 0, equal = 0;
    for (int64_t i = 0; i < bins; ++i) {
        if (i < w)
            below += hist[size_t(i)];
        else if (i == w)
            equal += hist[size_t(i)];
    }
    const double p = (2.0 * double(below) + double(equal)) / double(total);
    return -std::sqrt(2.0) * inverseErfc(p);
}
