// Activity smoothing, active-region cutting and the depth and activity
// queues of the haplotype callers.
#include "algo/hapcall/activity_profile.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

// A smoothed value must exceed this for popRegion to start a region at it or to carry a region on
// across it.
constexpr double kActiveThreshold = 0.002;

} // namespace

// The full kernel is built first only to find the cut, so weights are compared after normalising
// over 2*filterSize+1 taps. The shorter kernel is then rebuilt so that its own two-sided sum is 1
// again. If even the centre weight is below minKernelWeight, k stays at filterSize.
ActivityProfile::ActivityProfile(int filterSize, double sigma, double minKernelWeight)
{
    // A non-positive filterSize leaves kernel_ empty, which add and readyDistance treat as no
    // smoothing.
    if (filterSize <= 0) return;
    buildKernel(filterSize, sigma);
    int k = filterSize;
    for (int i = filterSize; i >= 0; --i)
        if (kernel_[(size_t)i] >= minKernelWeight) {
            k = i;
            break;
        }
    buildKernel(k, sigma);
}

void ActivityProfile::buildKernel(int k, double sigma)
{
    kernel_.assign((size_t)k + 1, 0.0);
    const double norm = sigma * std::sqrt(2.0 * M_PI);
    for (int i = 0; i <= k; ++i) kernel_[(size_t)i] = std::exp(-(double)i * i / (2.0 * sigma * sigma)) / norm;
    double sum = 0;
    // kernel_[i] is the weight at distance i on both sides, so the sum counts each non-zero
    // distance twice and the centre once. Example with k=1 and sigma=1: the raw weights are 1 and
    // exp(-0.5)=0.607 (norm cancels here), the sum is 2.213, and the kernel is [0.452, 0.274].
    for (int j = -k; j <= k; ++j) sum += kernel_[(size_t)std::abs(j)];
    for (double& w : kernel_) w /= sum;
}

void ActivityProfile::reset(Locus start)
{
    values_.clear();
    base_ = start;
    start_ = start;
    addedEnd_ = 0;
    ready_ = 0;
}

// Leaves a margin of 50 positions beyond the kernel's reach of kernel_.size()-1 positions back
// from an added position.
int ActivityProfile::readyDistance() const { return kernel_.empty() ? 50 : (int)kernel_.size() + 49; }

double ActivityProfile::value(Locus pos) const
{
    if (pos < base_ || pos - base_ >= values_.size()) return 0;
    return values_[pos - base_];
}

// Grows the deque with zeros at either end; the first slot taken in an empty profile fixes base_
// there.
double& ActivityProfile::slot(Locus pos)
{
    if (values_.empty()) base_ = pos;
    if (pos < base_) {
        // Inserting at the front shifts every index, so base_ must move with it.
        values_.insert(values_.begin(), base_ - pos, 0.0);
        base_ = pos;
    }
    const size_t i = pos - base_;
    if (i >= values_.size()) values_.resize(i + 1, 0.0);
    return values_[i];
}

void ActivityProfile::add(Locus pos, double p)
{
    if (kernel_.empty()) {
        slot(pos) += p;
        return;
    }
    const int64_t K = (int64_t)kernel_.size() - 1;
    // back limits the spread to the left so that nothing lands before start_; kernel mass that
    // would fall there is dropped, not renormalised. Example: K=2, start_=100 and pos=101 give
    // back=1, so values go to 100..103.
    const int64_t back = std::min<int64_t>(K, (int64_t)pos - (int64_t)start_);
    for (int64_t d = -back; d <= K; ++d) {
        const int64_t x = (int64_t)pos + d;
        if (x < 0 || x > (int64_t)UINT32_MAX) continue;
        slot((Locus)x) += p * kernel_[(size_t)std::llabs(d)];
    }
}

void ActivityProfile::addStates(Locus from, Locus to, const double* p, const int32_t* extension)
{
    const int D = readyDistance();
    for (Locus x = from; x < to; ++x) {
        const double v = p[x - from];
        // !(v > 0) also drops NaN, so a stored 0 keeps meaning no activity.
        if (!(v > 0)) continue;
        int n = extension[x - from];
        if (n <= 0) {
            add(x, v);
            continue;
        }
        n = std::min(n, D);
        // The count equals the number of positions from x-min(n,x) to x+n. Example: extension 3 at
        // x=1000 adds the value 7 times; at x=1 it adds it 5 times.
        const int64_t times = (int64_t)n + std::min<int64_t>(n, x) + 1;
        for (int64_t t = 0; t < times; ++t) add(x, v);
    }
    addedEnd_ = to;
    // ready_ stays 0 until to reaches D, which keeps the unsigned subtraction from wrapping.
    ready_ = to < (Locus)D ? 0 : to - (Locus)D;
}

void ActivityProfile::eraseBelow(Locus pos)
{
    // Nothing is dropped at or below base_. When pos lies past the end, the deque empties and
    // base_ jumps to pos.
    if (pos <= base_) return;
    const size_t n = std::min<size_t>(pos - base_, values_.size());
    values_.erase(values_.begin(), values_.begin() + (std::ptrdiff_t)n);
    base_ = values_.empty() ? pos : base_ + (Locus)n;
}

bool ActivityProfile::popRegion(Locus& start, Locus& end, int minSize, int maxSize)
{
    // No region is handed out until the ready mark passes maxSize; start and end report 0 in that
    // case.
    if (ready_ <= (Locus)maxSize) {
        start = end = 0;
        return false;
    }
    start = end = ready_;
    // The region start: the first entry above the threshold before the
    // ready mark; weaker entries before it are dropped.
    Locus s = 0;
    bool found = false;
    // Weak entries before the ready mark are consumed for good, so the next call starts after
    // them.
    while (!values_.empty() && base_ < ready_) {
        const double v = values_.front();
        if (v > kActiveThreshold) {
            s = base_;
            found = true;
            break;
        }
        values_.pop_front();
        ++base_;
    }
    // Moves base_ up to the ready mark once everything before it was inactive, so later calls do
    // not rescan that stretch.
    if (values_.empty() && !found) base_ = std::max(base_, ready_);
    if (!found) return false;
    // A region from s could still grow past the ready mark, so it waits. The 64-bit sum cannot
    // wrap.
    if ((uint64_t)s + (uint64_t)maxSize > (uint64_t)ready_) {
        start = end = s;
        return false;
    }
    auto at = [&](Locus x) -> double { return x < base_ || x - base_ >= values_.size() ? 0.0 : values_[x - base_]; };
    // Only positive entries exist; positions outside the deque read as 0.
    auto exists = [&](Locus x) { return at(x) > 0; };
    // e is the candidate exclusive end, prev the entry just inside it and prev2 the one before
    // that. best holds the minimum at the last cut, and >= lets an equal later minimum move the
    // cut.
    Locus e = s + 1;
    double best = DBL_MAX;
    bool haveCut = false;
    Locus cut = 0;
    const Locus limit = s + (Locus)maxSize;
    for (;;) {
        // N: the entry after position e - 1.
        bool haveN = false;
        Locus nPos = 0;
        for (Locus x = e; x < base_ + values_.size(); ++x)
            if (exists(x)) {
                haveN = true;
                nPos = x;
                break;
            }
        const double prev = at(e - 1);
        const double prev2 = e >= s + 2 ? at(e - 2) : 0.0;
        // Past the last entry, the region ends at e, or at the earlier cut when e has also reached
        // maxSize.
        if (!haveN) {
            end = (e == limit && haveCut) ? cut : e;
            break;
        }
        // At maxSize the region ends at the best cut, which e itself may take if it is a local
        // minimum (minSize no longer applies). Without any cut, the region is simply cut at
        // maxSize.
        if (e >= limit) {
            if (!haveCut) {
                end = e;
            } else {
                if (nPos == e && best >= prev && at(e) >= prev && prev2 > prev) cut = e;
                end = cut;
            }
            break;
        }
        // A gap or an entry at or below the threshold ends the region at e.
        if (nPos != e || at(e) <= kActiveThreshold) {
            end = e;
            break;
        }
        // A cut at e keeps the local minimum e-1 as the region's last position. Example: entries
        // from s of 0.5, 0.3, 0.1, 0.4 with minSize 3 give, at e=s+3, prev 0.1, prev2 0.3 and
        // at(e) 0.4, so cut=s+3.
        if (e >= s + (Locus)minSize && best >= prev && at(e) >= prev && prev2 > prev) {
            cut = e;
            haveCut = true;
            best = prev;
        }
        ++e;
    }
    // Dropping everything before end makes the next region start at or after it.
    eraseBelow(end);
    start = s;
    return true;
}

void ActivityProfile::finish(Locus end)
{
    // Values at or past the last added position or end are cut off; a cut below base_ empties the
    // profile.
    const Locus cut = std::min(addedEnd_, end);
    if (cut < base_) {
        values_.clear();
        base_ = cut;
    } else if (cut - base_ < values_.size()) {
        values_.resize(cut - base_);
    }
    // A ready mark of UINT32_MAX lets popRegion hand out every remaining region.
    ready_ = UINT32_MAX;
}

// ---------------------------------------------------------------------------

void DepthQueue::reset(Locus start, int window)
{
    values_.clear();
    window_ = window;
    // Half a window before start is kept so that the window centred at start is covered; the clamp
    // at 0 keeps the subtraction from wrapping.
    const Locus h = (Locus)std::max(window / 2, 0);
    base_ = start < h ? 0 : start - h;
}

void DepthQueue::assign(Locus from, Locus to, const int32_t* d)
{
    if (to < base_) return;
    // Resizing ends the queue at to, truncating later values or padding with 0; entries of d
    // before base_ are skipped.
    values_.resize(to - base_, 0);
    for (Locus x = std::max(from, base_); x < to; ++x) values_[x - base_] = d[x - from];
}

void DepthQueue::popTo(Locus pos)
{
    const Locus h = (Locus)std::max(window_ / 2, 0);
    // Half a window is kept before pos, so windows centred at pos or later stay whole.
    if (pos < h || base_ >= pos - h) return;
    const Locus nb = pos - h;
    const size_t n = std::min<size_t>(nb - base_, values_.size());
    values_.erase(values_.begin(), values_.begin() + (std::ptrdiff_t)n);
    base_ = nb;
}

int32_t DepthQueue::minWindowMean(Locus from, Locus to) const
{
    const int64_t n = (int64_t)values_.size(), W = window_;
    if (W <= 0 || W >= n) return 0;
    const int64_t h = W / 2;
    // first and last bound the centres k whose window [k-h, k-h+W) lies wholly in the queue. first
    // >= last returns 0, so at least two centres must fit.
    const int64_t first = std::max<int64_t>(from, (int64_t)base_ + h);
    const int64_t last = std::min<int64_t>(to, (int64_t)base_ + n - W + h);
    if (first >= last) return 0;
    // Sliding sum over the windows centred at first .. last.
    int64_t sum = 0;
    const int64_t i0 = first - h - (int64_t)base_;
    for (int64_t i = i0; i < i0 + W; ++i) sum += values_[(size_t)i];
    int64_t best = sum;
    for (int64_t k = first + 1; k <= last; ++k) {
        const int64_t i = k - h - (int64_t)base_;
        sum += values_[(size_t)(i + W - 1)] - values_[(size_t)(i - 1)];
        best = std::min(best, sum);
    }
    // Rounds a non-negative mean up: window 4 and best 10 give 13/4 = 3.
    return (int32_t)((W + best - 1) / W);
}

// ---------------------------------------------------------------------------

void ActivityQueue::reset(Locus start)
{
    values_.clear();
    base_ = start;
}

void ActivityQueue::assign(Locus from, Locus to, const double* p)
{
    if (to < base_) return;
    values_.resize(to - base_, 0.0);
    // Activity is stored negated.
    for (Locus x = std::max(from, base_); x < to; ++x) values_[x - base_] = -p[x - from];
}

void ActivityQueue::popTo(Locus pos)
{
    if (base_ >= pos) return;
    const size_t n = std::min<size_t>(pos - base_, values_.size());
    values_.erase(values_.begin(), values_.begin() + (std::ptrdiff_t)n);
    base_ = pos;
}

void ActivityQueue::copy(Locus from, Locus to, std::vector<double>& out) const
{
    out.assign(from < to ? to - from : 0, 0.0);
    // Positions before base_ or past the held values stay 0.
    for (Locus x = std::max(from, base_); x < to && x - base_ < values_.size(); ++x) out[x - from] = values_[x - base_];
}
