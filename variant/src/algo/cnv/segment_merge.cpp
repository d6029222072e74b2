// Undoing weak cuts (pruning by the residual sum of squares, or merging
// neighbours closer than a number of trimmed standard deviations) and
// joining neighbouring neutral segments.  Every merge keeps the left segment
// and extends it; the right ones are dropped.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "algo/cnv/segmentation.h"

namespace {

// Copies the half-open range [start, end) of signal, sorts the copy and returns its middle value;
// an even count averages the two middle values, e.g. {1, 3, 5, 7} gives 4. An empty range gives
// NaN.
double medianOf(const std::vector<double>& signal, int32_t start, int32_t end)
{
    std::vector<double> v(signal.begin() + start, signal.begin() + end);
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

// Joins at most one run of neighbouring segments per call. For each width k (joining k + 1
// neighbours), it finds the join with the smallest residual sum of squares that beats a bound of
// (2p + 1) times rss0. It stops at the first width whose best value, relative to rss0, exceeds 1 +
// p. The join applied is the last one recorded before that stop. If no width stops the loop,
// nothing is joined.
void Segments::pruneSplits(std::vector<std::unique_ptr<Segment>>& list) const
{
    const size_t ns = list.size();
    if (ns < 2) return;
    const double p = undoPrune;
    double q = 0;
    // q is the sum of squares over the whole span from the first segment's start to the last
    // segment's end; the segments are taken to be contiguous and in order.
    for (int32_t i = list.front()->start; i < list.back()->end; ++i) q += signal[i] * signal[i];
    std::vector<double> sums(ns);
    std::vector<double> counts(ns);
    double rss0 = q;
    for (size_t i = 0; i < ns; ++i) {
        Segment& s = *list[i];
        // Each sum is recomputed from the signal, while count is taken as stored. rss0 then
        // subtracts each explained sum of squares sum²/count. For example, values {1, 3} have sum
        // 4, count 2 and explained 8; their squares total 10, leaving a residual of 2.
        s.sum = 0;
        for (int32_t t = s.start; t < s.end; ++t) s.sum += signal[t];
        sums[i] = s.sum;
        counts[i] = s.count;
        rss0 -= s.sum * s.sum / s.count;
    }
    // The residual sum of squares with segments j .. j + k taken as one,
    // from running totals (the explained sum of squares of each segment,
    // and the sums and counts).
    std::vector<double> runSum(ns + 1, 0), runCount(ns + 1, 0), runExplained(ns + 1, 0);
    for (size_t i = 0; i < ns; ++i) {
        runSum[i + 1] = runSum[i] + sums[i];
        runCount[i + 1] = runCount[i] + counts[i];
        runExplained[i + 1] = runExplained[i] + sums[i] * sums[i] / counts[i];
    }
    // For segments {1, 3} and {5, 7}: q is 84, the explained sums are 8 and 72, so rss0 is 4.
    // Joining both gives sum 16 and count 4, which explains 64, so rssJoined(0, 1) is 20.
    auto rssJoined = [&](size_t j, size_t k) {
        const double joinedSum = runSum[j + k + 1] - runSum[j];
        const double joinedCount = runCount[j + k + 1] - runCount[j];
        const double explained =
            runExplained[ns] - (runExplained[j + k + 1] - runExplained[j]) + joinedSum * joinedSum / joinedCount;
        return q - explained;
    };
    bool haveBest = false;
    size_t bestJ = 0, bestK = 0;
    bool stopped = false;
    for (size_t k = 1; k < ns; ++k) {
        // The bound is reset for every width, so a width is judged only by its own best join.
        double bound = (2 * p + 1) * rss0;
        for (size_t j = 0; j + k < ns; ++j) {
            const double rss = rssJoined(j, k);
            if (rss < bound) {
                bound = rss;
                haveBest = true;
                bestJ = j;
                bestK = k;
            }
        }
        if (bound / rss0 > 1 + p) {
            stopped = true;
            break;
        }
    }
    if (!stopped || !haveBest) return;
    if (cnvDebugLevel != 0)
        std::fprintf(stderr, "Skip segments %d - %d.\n", static_cast<int>(bestJ + 1), static_cast<int>(bestJ + bestK));
    // The left segment grows to cover the run; resize re-reads its data from the signal because
    // its end grows.
    list[bestJ]->resize(list[bestJ]->start, list[bestJ + bestK]->end);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(bestJ + 1),
               list.begin() + static_cast<std::ptrdiff_t>(bestJ + bestK + 1));
}

// Repeatedly joins the neighbouring pair whose medians differ least, as long as that difference is
// below undoSD × trimmedSD. Ties go to the leftmost pair because the comparison is strict. Only
// the joined segment's median is recomputed. A threshold of 0 joins nothing.
void Segments::undoSplitsBySD(std::vector<std::unique_ptr<Segment>>& list) const
{
    if (list.size() < 2) return;
    const double threshold = undoSD * trimmedSD;
    for (auto& s : list) s->median = medianOf(signal, s->start, s->end);
    while (list.size() >= 2) {
        size_t best = 0;
        double smallest = INFINITY;
        for (size_t i = 0; i + 1 < list.size(); ++i) {
            const double d = std::fabs(list[i]->median - list[i + 1]->median);
            if (d < smallest) {
                smallest = d;
                best = i;
            }
        }
        // A NaN difference is never picked, so when every difference is NaN, smallest stays
        // infinite and the loop ends.
        if (!(smallest < threshold)) break;
        Segment& left = *list[best];
        left.resize(left.start, list[best + 1]->end);
        left.median = medianOf(signal, left.start, left.end);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(best + 1));
    }
}

// Joins each run of neighbouring segments on one contig whose call is 0 into its leftmost member.
// The index does not advance after a join, so a run of three collapses into one. Only data,
// hasData, end and count change on the kept segment.
void Segments::mergeNeutralNeighbours()
{
    if (segments.size() < 2) return;
    size_t i = 0;
    while (i + 1 < segments.size()) {
        Segment& a = *segments[i];
        const Segment& b = *segments[i + 1];
        if (a.contig == b.contig && a.call == 0 && b.call == 0) {
            // At most count values are taken from each segment. Data can hold more than count
            // values, because resize keeps the old data when only the end shrinks.
            std::vector<double> values(a.data.begin(), a.data.begin() + std::min<size_t>(a.data.size(), a.count));
            values.insert(values.end(), b.data.begin(), b.data.begin() + std::min<size_t>(b.data.size(), b.count));
            a.data.swap(values);
            a.hasData = true;
            a.end = b.end;
            a.count += b.count;
            segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(i + 1));
            continue;
        }
        ++i;
    }
}
