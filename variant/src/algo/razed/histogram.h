// The histogram of the duplicate metrics: optical duplicates per duplicate set.
//
// Histogram: counts of values in bins of equal width from a minimum; values
// above `upper` count as `upper`, values at or below `min` in bin 0.
#pragma once

#include <cassert>
#include <cmath>
#include <cstdint>
#include <vector>

struct Histogram {
    std::vector<int32_t> bins;
    double binsize = 1.0;
    double min = 1.0;
    double upper = 2147483647.0;
    double maxSeen = 1.0;

    Histogram() = default;
    Histogram(double binsize, double min, double upper) : binsize(binsize), min(min), upper(upper), maxSeen(min) {}

    void add(double value)
    {
        if (value > maxSeen) maxSeen = value;
        double b = std::ceil(((value < upper ? value : upper) - min) / binsize);
        int32_t bin = b < 0 ? 0 : int32_t(b);
        if (size_t(bin) >= bins.size()) bins.resize(size_t(bin) + 1, 0);
        bins[size_t(bin)] += 1;
    }
    void reset()
    {
        bins.clear();
        maxSeen = min;
    }
    Histogram& operator+=(const Histogram& a)
    {
        assert(a.min == min && a.binsize == binsize);
        if (a.bins.size() > bins.size()) bins.resize(a.bins.size(), 0);
        for (size_t i = 0; i < a.bins.size(); ++i) bins[i] += a.bins[i];
        if (a.maxSeen > maxSeen) maxSeen = a.maxSeen;
        return *this;
    }
    int64_t total() const
    {
        int64_t n = 0;
        for (int32_t v : bins) n += v;
        return n;
    }
};
