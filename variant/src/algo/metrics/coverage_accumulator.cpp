/*
 * Supports the coverage tables. It names partitions from their kind bits, orders group keys, lays
 * out histogram bins and merges accumulators. It also reads quantiles, percentages and means from
 * a histogram. build must run on a layout before any histogram using it is filled or read, because
 * binOf and bound use its vectors.
 */
#include "algo/metrics/coverage_accumulator.h"

#include <algorithm>
#include <cmath>

#include "algo/metrics/read_metrics_algo.h"

namespace {

const char* const kKindNames[kPartitionKinds] = {"sample", "readgroup", "library", "platform", "center"};

} // namespace

// Mask 5 (sample and library bits) gives "sample_library".
std::string partitionName(PartitionMask mask)
{
    std::string s;
    for (int k = 0; k < kPartitionKinds; ++k) {
        if ((mask & (1 << k)) == 0) continue;
        if (!s.empty()) s += '_';
        s += kKindNames[k];
    }
    return s;
}

bool GroupKey::operator<(const GroupKey& o) const
{
    // Compares only the kinds in this key's mask, in kind order, so keys of one partition that
    // agree on those kinds are the same group. Both key pointers must be set.
    for (int k = 0; k < kPartitionKinds; ++k) {
        if ((mask & (1 << k)) == 0) continue;
        if (key->v[k] != o.key->v[k]) return key->v[k] < o.key->v[k];
    }
    return false;
}

void HistogramLayout::build()
{
    bounds.clear();
    binOfDepth.clear();
    // Log scale: the bounds are 0, low, then low + trunc(10^((j-1)*step)), pushed up to stay
    // strictly increasing, then high. For low 1, high 11 and binCount 2, step is 0.5 and the
    // bounds are 0, 1, 2, 11.
    if (scale == 1) {
        bounds.push_back(0);
        // Depth 0 already has the first bound, so low starts at 1.
        if (low == 0) low = 1;
        // More bins than depths would push the bounds past high.
        if (binCount > high - low) binCount = std::max(1, high - low);
        bounds.push_back(low);
        const double step = std::log10(static_cast<double>(high - low)) / binCount;
        for (int32_t j = 1; j <= binCount - 1; ++j) {
            const int32_t b = low + static_cast<int32_t>(std::trunc(std::pow(10.0, (j - 1) * step)));
            bounds.push_back(std::max(b, bounds.back() + 1));
        }
        bounds.push_back(high);
    } else {
        // Linear: with low 0, high 10 and binCount 5 the bounds are 0, 2, 4, 6, 8, 10. A step
        // under 1 turns into one bin per depth.
        double step = static_cast<double>(high - low) / binCount;
        if (step < 1) {
            binCount = high - low;
            step = 1;
        }
        for (int32_t i = 0; i <= binCount; ++i) bounds.push_back(low + static_cast<int32_t>(std::rint(i * step)));
        if (low > 0) bounds.insert(bounds.begin(), 0);
    }
    // binOfDepth maps each depth from 0 to high - 1 to its bin, plus one last entry; binOf answers
    // depths at or above high without it.
    for (size_t j = 0; j + 1 < bounds.size(); ++j)
        for (int32_t d = bounds[j]; d < bounds[j + 1]; ++d) binOfDepth.push_back(static_cast<int16_t>(j));
    binOfDepth.push_back(static_cast<int16_t>(bounds.size() - 1));
}

void DepthHistogram::add(const DepthHistogram& x)
{
    // An empty histogram takes x whole, layout included. Otherwise bins are widened and added, and
    // this histogram keeps its own layout.
    if (bins.empty()) {
        bins = x.bins;
        loci = x.loci;
        layout = x.layout;
        return;
    }
    if (bins.size() < x.bins.size()) bins.resize(x.bins.size(), 0);
    for (size_t i = 0; i < x.bins.size(); ++i) bins[i] += x.bins[i];
    loci += x.loci;
}

void CoverageAccumulator::merge(const CoverageAccumulator& o)
{
    loci += o.loci;
    depthSum += o.depthSum;
    for (const auto& part : o.groups) {
        // operator[] creates missing partitions and groups empty, so the first add copies.
        // depthSum is added separately because DepthHistogram::add does not carry it.
        auto& mine = groups[part.first];
        for (const auto& g : part.second) {
            GroupDepthHistogram& h = mine[g.first];
            h.add(g.second);
            h.depthSum += g.second.depthSum;
        }
    }
    for (const auto& part : o.ranks) {
        auto& mine = ranks[part.first];
        if (mine.size() < part.second.size()) mine.resize(part.second.size());
        for (size_t i = 0; i < part.second.size(); ++i) mine[i].add(part.second[i]);
    }
}

namespace coverage {

std::string granularQuantile(const DepthHistogram& h, double p)
{
    if (h.layout == nullptr) return "1";
    // Finds the first bin whose running total reaches loci * p and returns the bound after it.
    // Take bounds 0, 1, 2, 11, bins 3, 5, 2, 0 and p 0.5: T is 5, the total reaches 8 at bin 1, so
    // the answer is "2".
    const double T = static_cast<double>(h.loci) * p;
    size_t index = 1;
    if (T > 0) {
        int64_t sum = 0;
        size_t k = 0;
        for (; k < h.bins.size(); ++k) {
            sum += h.bins[k];
            if (!(static_cast<double>(sum) < T)) break;
        }
        index = k + 1;
    }
    if (index >= h.bins.size()) return metrics::format(">%d", h.layout->high);
    return metrics::format("%d", h.layout->bound(index));
}

double percentAbove(const DepthHistogram& h, int32_t t)
{
    if (h.loci == 0 || h.layout == nullptr) return 0.0;
    int64_t s = 0;
    // Sums from the bin holding t to the end: 4 of 10 loci gives 40 plus the 1e-12 nudge.
    for (size_t i = h.layout->binOf(t); i < h.bins.size(); ++i) s += h.bins[i];
    return static_cast<double>(s) * 100 / static_cast<double>(h.loci) + 1e-12;
}

int32_t regionMedianBound(const DepthHistogram& h)
{
    if (h.layout == nullptr) return 0;
    const double T = static_cast<double>(h.loci) * 0.5;
    // Same walk as granularQuantile with p 0.5, but it returns bound(k), the lower bound of the
    // bin reached.
    size_t k = 0;
    if (T > 0) {
        int64_t sum = 0;
        for (; k < h.bins.size(); ++k) {
            sum += h.bins[k];
            if (!(static_cast<double>(sum) < T)) break;
        }
    }
    return h.layout->bound(k);
}

double mean(int64_t sum, int64_t loci)
{
    if (sum == 0 || loci == 0) return 0.0;
    return static_cast<double>(sum) / static_cast<double>(loci) + 1e-12;
}

} // namespace coverage
