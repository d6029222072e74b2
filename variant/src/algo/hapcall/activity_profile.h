// The per-position trackers of the haplotype callers' active-region scan.
//
// ActivityProfile smooths the activity of each position (the probability
// that a non-reference allele is present there) with a one-sided Gaussian
// kernel mirrored around the position and cuts the smoothed values into
// active regions: runs of positions above 0.002, at most maxSize long, cut
// at a local minimum where a run is longer.  Regions are handed out only
// once nothing added later can change them (the ready mark trails the last
// added position by readyDistance()).
//
// DepthQueue and ActivityQueue keep the read depth and the (negated)
// activity of a sliding stretch of positions for the region tasks, which
// read the minimum windowed mean depth of a region and the activity of its
// extended span.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "readdata/interval/interval.h"

class ActivityProfile {
public:
    // A Gaussian kernel of standard deviation sigma, cut at the largest
    // distance up to filterSize whose weight is at least minKernelWeight
    // (filterSize 0: no smoothing).
    ActivityProfile(int filterSize, double sigma, double minKernelWeight);

    // Empties the profile; no activity is spread before start.
    void reset(Locus start);
    // Kernel entries + 49 (50 without a kernel).
    int readyDistance() const;
    // Spreads p around pos with the kernel.
    void add(Locus pos, double p);
    // The activities p[x - from] of [from, to) (only positive ones count),
    // each weighed extension + min(extension, x) + 1 times when its
    // extension (capped at readyDistance()) is positive; moves the ready
    // mark to to - readyDistance().
    void addStates(Locus from, Locus to, const double* p, const int32_t* extension);
    // The next ready region [start, end), or false with start = end = the
    // position before which everything not handed out is inactive.
    bool popRegion(Locus& start, Locus& end, int minSize, int maxSize);
    // Drops what lies at or after min(addedEnd, end) and makes everything
    // left ready.
    void finish(Locus end);

    const std::vector<double>& kernel() const { return kernel_; }
    Locus ready() const { return ready_; }
    // The smoothed value at pos (0 where none was added).
    double value(Locus pos) const;

private:
    void buildKernel(int k, double sigma);
    // The value slot of pos, growing the stretch (pos >= start).
    double& slot(Locus pos);
    void eraseBelow(Locus pos);

    // Smoothed values from base_ on; 0 marks a position without activity
    // (every added value is positive).
    std::deque<double> values_;
    Locus base_ = 0;
    std::vector<double> kernel_;
    Locus start_ = 0;
    Locus addedEnd_ = 0;
    Locus ready_ = 0;
};

class DepthQueue {
public:
    // Empties the queue, based at start - window/2 (0 when below).
    void reset(Locus start, int window);
    // Makes the queue end at to and stores d[x - from] for x in [from, to).
    void assign(Locus from, Locus to, const int32_t* d);
    // Drops the values before pos - window/2.
    void popTo(Locus pos);
    // The smallest mean over window positions centred at k for k in
    // [from, to] (bounded by the values held), rounded up; 0 when the queue
    // holds no more than window values or no centre fits.
    int32_t minWindowMean(Locus from, Locus to) const;

    Locus base() const { return base_; }
    size_t size() const { return values_.size(); }

private:
    std::deque<int32_t> values_;
    Locus base_ = 0;
    int window_ = 0;
};

class ActivityQueue {
public:
    void reset(Locus start);
    // Makes the queue end at to and stores -p[x - from] for x in [from, to).
    void assign(Locus from, Locus to, const double* p);
    void popTo(Locus pos);
    // out = to - from values: the stored value where the queue holds the
    // position, else 0.
    void copy(Locus from, Locus to, std::vector<double>& out) const;

    Locus base() const { return base_; }
    size_t size() const { return values_.size(); }

private:
    std::deque<double> values_;
    Locus base_ = 0;
};
