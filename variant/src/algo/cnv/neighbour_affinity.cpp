/*
 * Scores how strongly a middle segment belongs with its left or its right neighbour, as an
 * Affinity pair whose first share favours the left and whose second favours the right.
 * neighbourAffinity tries allele fractions, then copy ratios, then genomic gaps, and returns the
 * first pair whose larger share exceeds 0.55. The {-1, -1} pair returned for missing data
 * therefore always falls through to the next stage. Median pairwise differences and a two-sample
 * KS statistic underlie the first two stages. When there are very many pairs, the median is found
 * by selection without forming every difference.
 */
#include "algo/cnv/neighbour_affinity.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/cnv/allele_fraction_model.h"
#include "algo/cnv/joint_segment.h"
#include "algo/cnv/segmentation.h"
#include "base/error.h"

namespace {

// Halving search of key in sorted v: its index when found (on numeric
// equality the bit patterns decide, as signed integers), else the insertion
// point.
size_t searchSorted(const std::vector<double>& v, double key)
{
    int64_t low = 0, high = static_cast<int64_t>(v.size()) - 1;
    int64_t keyBits;
    std::memcpy(&keyBits, &key, sizeof keyBits);
    while (low <= high) {
        // Adding as unsigned values keeps the midpoint from overflowing. An empty v leaves high at
        // -1, so the loop never runs.
        const int64_t mid = static_cast<int64_t>((static_cast<uint64_t>(low) + static_cast<uint64_t>(high)) >> 1);
        const double x = v[static_cast<size_t>(mid)];
        if (x < key) {
            low = mid + 1;
        } else if (x > key) {
            high = mid - 1;
        } else {
            int64_t bits;
            std::memcpy(&bits, &x, sizeof bits);
            // The values are numerically equal but have different bits, as with -0.0 and +0.0. The
            // signed bit pattern of -0.0 is negative, so it orders first.
            if (bits == keyBits) return static_cast<size_t>(mid);
            if (bits < keyBits)
                low = mid + 1;
            else
                high = mid - 1;
        }
    }
    return static_cast<size_t>(low);
}

// The value of rank k (0-based) among the differences a[i] - b[j], without
// forming them: a ascending and b descending make every row a[i] - b[.]
// ascending; each round takes a pivot among the remaining candidates,
// counts the differences below and at it by a walk along the rows, and
// keeps the side that holds rank k.
double kthDifference(const std::vector<double>& aAsc, const std::vector<double>& bDesc, uint64_t k)
{
    const size_t n = aAsc.size(), m = bDesc.size();
    // lo[i] and hi[i] bound the column indices of row i that may still hold rank k. The columns
    // below lo[i] are known to rank below k.
    std::vector<size_t> lo(n, 0), hi(n, m), below(n), atOrBelow(n);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (;;) {
        uint64_t candidates = 0;
        for (size_t i = 0; i < n; ++i) candidates += hi[i] - lo[i];
        // With few candidates left, they are gathered and selected directly. before counts the
        // values already ruled out below, so with 10 ruled out, k = 15 becomes r = 5.
        if (candidates <= 4096) {
            std::vector<double> rest;
            uint64_t before = 0;
            for (size_t i = 0; i < n; ++i) {
                before += lo[i];
                for (size_t j = lo[i]; j < hi[i]; ++j) rest.push_back(aAsc[i] - bDesc[j]);
            }
            const size_t r = static_cast<size_t>(k - before);
            std::nth_element(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(r), rest.end());
            return rest[r];
        }
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // This draws a rough uniform pick among the remaining candidates, and the loop below walks
        // the rows to find the difference at that pick.
        uint64_t pick = (state >> 11) % candidates;
        double pivot = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t span = hi[i] - lo[i];
            if (pick < span) {
                pivot = aAsc[i] - bDesc[lo[i] + pick];
                break;
            }
            pick -= span;
        }
        // Rows in order: a[i] grows, so the count of differences below the
        // pivot in a row never grows.
        uint64_t nBelow = 0, nAtOrBelow = 0;
        // jb and je only move left as i grows, so one counting pass costs O(n + m) steps.
        size_t jb = m, je = m;
        for (size_t i = 0; i < n; ++i) {
            while (jb > 0 && aAsc[i] - bDesc[jb - 1] >= pivot) --jb;
            while (je > 0 && aAsc[i] - bDesc[je - 1] > pivot) --je;
            below[i] = jb;
            atOrBelow[i] = je;
            nBelow += jb;
            nAtOrBelow += je;
        }
        // The pivot itself is always excluded, since hi drops to its column or lo rises past it.
        // The candidates therefore shrink every round and the loop ends. A k between the two
        // counts falls on values equal to the pivot.
        if (k < nBelow) {
            for (size_t i = 0; i < n; ++i) hi[i] = std::min(hi[i], below[i]);
        } else if (k >= nAtOrBelow) {
            for (size_t i = 0; i < n; ++i) lo[i] = std::max(lo[i], atOrBelow[i]);
        } else {
            return pivot;
        }
        // Keeping hi at or above lo stops the unsigned spans from wrapping.
        for (size_t i = 0; i < n; ++i) hi[i] = std::max(hi[i], lo[i]);
    }
}

} // namespace

JavaUtil::Random& mergeRandom()
{
    // One shared instance is seeded with 42 on first use, so its draws depend on the order of all
    // callers.
    static JavaUtil::Random rng(42);
    return rng;
}

double medianPairwiseDifference(const std::vector<double>& a, const std::vector<double>& b)
{
    const uint64_t count = static_cast<uint64_t>(a.size()) * b.size();
    // Up to 2^20 (1,048,576) differences are formed in memory.
    if (count <= (1u << 20)) {
        std::vector<double> d;
        d.reserve(static_cast<size_t>(count));
        for (double x : a)
            for (double y : b) d.push_back(x - y);
        const size_t mid = d.size() / 2;
        std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(mid), d.end());
        const double upper = d[mid];
        if (d.size() % 2 == 1) return upper;
        // nth_element leaves only smaller or equal values before mid. For a count of 4 (mid 2),
        // the maximum of the first two is the second smallest, and the median is its mean with the
        // third smallest.
        const double lower = *std::max_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(mid));
        return (lower + upper) / 2;
    }
    // Large segments: select among the differences without forming them.
    std::vector<double> aAsc(a), bDesc(b);
    std::sort(aAsc.begin(), aAsc.end());
    // With b descending, each row a[i] - b[.] ascends, which is what kthDifference relies on.
    std::sort(bDesc.begin(), bDesc.end(), [](double x, double y) { return x > y; });
    const uint64_t mid = count / 2;
    const double upper = kthDifference(aAsc, bDesc, mid);
    if (count % 2 == 1) return upper;
    // An even count averages ranks mid - 1 and mid.
    return (kthDifference(aAsc, bDesc, mid - 1) + upper) / 2;
}

double ksStatistic(std::vector<double> a, std::vector<double> b)
{
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    const double n = static_cast<double>(a.size()), m = static_cast<double>(b.size());
    double d = 0;
    // Each value in each sample is compared as a rank share in its own sample against the share
    // searchSorted places at or below it in the other. For a = {1, 2} and b = {2, 3}: at a = 1 the
    // shares are 0.5 and 0, at a = 2 they are 1 and 0.5, and d is 0.5.
    for (size_t i = 0; i < a.size(); ++i) {
        const double fa = static_cast<double>(i + 1) / n;
        const size_t k = searchSorted(b, a[i]);
        const bool found = k < b.size() && b[k] == a[i];
        const double fb = static_cast<double>(found ? k + 1 : k) / m;
        d = std::max(d, std::fabs(fa - fb));
    }
    for (size_t j = 0; j < b.size(); ++j) {
        const double fb = static_cast<double>(j + 1) / m;
        const size_t k = searchSorted(a, b[j]);
        const bool found = k < a.size() && a[k] == b[j];
        const double fa = static_cast<double>(found ? k + 1 : k) / n;
        d = std::max(d, std::fabs(fa - fb));
    }
    return d;
}

double altFraction(int32_t ref, int32_t alt)
{
    // Summing in 64 bits avoids int overflow. Zero depth throws; ref 30 and alt 10 give 0.25.
    if (static_cast<int64_t>(ref) + alt == 0)
        throw RuntimeError(format_error("Failed to estimate Alt allele fraction."));
    return static_cast<double>(alt) / (static_cast<double>(ref) + static_cast<double>(alt));
}

Affinity shiftAffinity(const std::vector<double>& left, const std::vector<double>& middle,
                       const std::vector<double>& right)
{
    const double b = medianPairwiseDifference(left, middle);
    const double c = medianPairwiseDifference(middle, right);
    // Two zero shifts prefer neither side.
    if (b == 0 && c == 0) return {0.5, 0.5};
    // Opposite signs mean the middle rises or dips against both neighbours, and the side with the
    // smaller shift takes everything.
    if (b * c < 0) return std::fabs(c) > std::fabs(b) ? Affinity{1, 0} : Affinity{0, 1};
    // With the same sign, each side gets the other side's share of the total shift. b = 1 and c =
    // 3 give {0.75, 0.25}, and b = 0 with c = 2 gives {1, 0}.
    return {std::fabs(c / (b + c)), std::fabs(b / (b + c))};
}

Affinity distanceAffinity(uint32_t leftEnd, uint32_t middleStart, uint32_t middleEnd, uint32_t rightStart)
{
    // The signed 64-bit arithmetic avoids unsigned wrap, and overlaps count as 0. leftEnd 100 with
    // middleStart 149 gives a gap of 50. A right gap of 150 then gives {0.75, 0.25}.
    const int64_t gapLeft = std::max<int64_t>(0, int64_t(middleStart) + 1 - int64_t(leftEnd));
    const int64_t gapRight = std::max<int64_t>(0, int64_t(rightStart) + 1 - int64_t(middleEnd));
    if (gapLeft + gapRight == 0) return {0.5, 0.5};
    const double l = static_cast<double>(gapLeft), r = static_cast<double>(gapRight);
    return {r / (l + r), l / (l + r)};
}

// ---- the stages over joint segments -------------------------------------------

Affinity alleleFractionAffinity(const AllelicFraction& af, const JointSegment& left, const JointSegment& middle,
                                const JointSegment& right)
{
    const JointSegment* three[3] = {&left, &middle, &right};
    for (const JointSegment* s : three)
        if (s->numSnps <= 0) return {-1, -1};
    std::vector<double> alt[3], inverse[3];
    for (int x = 0; x < 3; ++x) {
        // Site indices run from snpBegin up to snpEnd and index both af.sites and
        // siteFractionCache.
        for (int32_t k = three[x]->snpBegin; k < three[x]->snpEnd; ++k) {
            const HetSite& site = af.sites[static_cast<size_t>(k)];
            alt[x].push_back(altFraction(site.refCount, site.altCount));
            inverse[x].push_back(1 / af.siteFractionCache[static_cast<size_t>(k)]);
        }
    }
    // The KS route needs at least two sites in every segment.
    if (alt[0].size() >= 2 && alt[1].size() >= 2 && alt[2].size() >= 2) {
        const double d1 = ksStatistic(alt[0], alt[1]);
        const double d2 = ksStatistic(alt[1], alt[2]);
        if (std::fabs(d1) < 1e-8 && std::fabs(d2) < 1e-8) return {0.5, 0.5};
        // This route is taken only when the two statistics differ by more than 0.05 and are not
        // both at least 0.95. Each statistic is scaled by sqrt(n m / (n + m)). With equal sizes,
        // d1 = 0.2 and d2 = 0.6 give {0.75, 0.25}.
        if (std::fabs(d1 - d2) > 0.05 && (d1 < 0.95 || d2 < 0.95)) {
            const double nl = static_cast<double>(alt[0].size()), nm = static_cast<double>(alt[1].size()),
                         nr = static_cast<double>(alt[2].size());
            const double s1 = std::sqrt(nl * nm / (nl + nm)), s2 = std::sqrt(nm * nr / (nm + nr));
            const double e = d1 * s1 + d2 * s2;
            return {d2 * s2 / e, d1 * s1 / e};
        }
    }
    // Otherwise the shifts between the inverse cached site fractions decide.
    return shiftAffinity(inverse[0], inverse[1], inverse[2]);
}

Affinity copyRatioAffinity(const JointSegment& left, const JointSegment& middle, const JointSegment& right)
{
    const JointSegment* three[3] = {&left, &middle, &right};
    std::vector<double> values[3];
    for (int x = 0; x < 3; ++x) {
        const JointSegment& s = *three[x];
        // A segment with no targets or no copy-ratio data yields {-1, -1}. Otherwise its signal
        // values from targetBegin up to targetEnd are used.
        if (s.numTargets <= 0 || s.copyRatio == nullptr) return {-1, -1};
        for (int32_t k = s.targetBegin; k < s.targetEnd; ++k)
            values[x].push_back(s.copyRatio->signal[static_cast<size_t>(k)]);
    }
    return shiftAffinity(values[0], values[1], values[2]);
}

Affinity neighbourAffinity(const AllelicFraction& af, const JointSegment& left, const JointSegment& middle,
                           const JointSegment& right)
{
    Affinity a = alleleFractionAffinity(af, left, middle, right);
    if (std::max(a.first, a.second) > 0.55) return a;
    a = copyRatioAffinity(left, middle, right);
    if (std::max(a.first, a.second) > 0.55) return a;
    // The distance stage always answers, giving half each when both gaps are 0.
    return distanceAffinity(static_cast<uint32_t>(left.end), static_cast<uint32_t>(middle.start),
                            static_cast<uint32_t>(middle.end), static_cast<uint32_t>(right.start));
}
