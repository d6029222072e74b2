/*
 * Thins read clips so that about targetDepth reads cover each position. Clips are binned by their
 * read's start offset from the earliest start, and one cap for all bins is found by water filling;
 * a bin over the cap is shuffled and cut to it. With regionLength 100, a longest read of 50 and
 * targetDepth 10, there are 150 bins and a target of 10 * 150 / 50 = 30 clips.
 */
#include "algo/assembler/read_clip_downsampler.h"

#include <algorithm>
#include <cstdint>

#include "readdata/read.h"
#include "readdata/read_clip.h"

namespace {

// x(n+1) = 48271 x(n) mod (2^31 - 1), from 1.
class MinStd {
public:
    uint32_t next()
    {
        state_ = uint32_t(uint64_t(state_) * 48271u % 2147483647u);
        return state_;
    }
    // Uniform below m (m >= 1): the low values that would bias the
    // remainder are drawn again.
    uint32_t below(uint32_t m)
    {
        // next() yields 1 .. 2^31 - 2, so v takes 2147483646 values. Dropping the lowest
        // 2147483646 % m of them leaves a multiple of m, so every remainder comes up equally
        // often.
        const uint32_t reject = 2147483646u % m;
        uint32_t v = next() - 1;
        while (v < reject) v = next() - 1;
        return v % m;
    }

private:
    uint32_t state_ = 1;
};

} // namespace

void downsampleReadClips(const std::vector<ReadClip>& in, std::vector<ReadClip>& out, int regionLength, int targetDepth)
{
    out.clear();
    if (in.empty()) return;
    int64_t minStart = INT64_MAX;
    int maxLen = 0;
    for (const ReadClip& c : in) {
        minStart = std::min<int64_t>(minStart, c.read->pos);
        maxLen = std::max(maxLen, int(c.read->len));
    }
    if (maxLen == 0) return;
    // 64-bit: a deep target over a long region overflows 32 bits.
    const int64_t nBins = std::max<int64_t>(int64_t(regionLength) + maxLen, 1);
    const int64_t target = std::max<int64_t>(int64_t(targetDepth), 0) * nBins / maxLen;
    if (target >= int64_t(in.size())) {
        out = in;
        return;
    }
    std::vector<std::vector<const ReadClip*>> bins(static_cast<size_t>(nBins));
    for (const ReadClip& c : in) {
        const int64_t b = std::min(std::max<int64_t>(int64_t(c.read->pos) - minStart, 0), nBins - 1);
        bins[size_t(b)].push_back(&c);
    }
    // The fill level: bins below the share give their room to the others.
    std::vector<int64_t> counts(bins.size());
    for (size_t b = 0; b < bins.size(); ++b) counts[b] = int64_t(bins[b].size());
    std::sort(counts.begin(), counts.end());
    int64_t remaining = target, n = nBins, share = remaining / n;
    // With bin counts 1, 2, 10 and a target of 9, the share goes 3, then 4, then 6. The bin of 10
    // is not below 6, so the cap is 6 and 1 + 2 + 6 = 9 clips are kept.
    for (size_t i = 0; i < counts.size() && counts[i] < share;) {
        remaining -= counts[i];
        --n;
        ++i;
        if (n == 0) break;
        share = remaining / n;
    }
    const int64_t cap = share;
    MinStd rng;
    for (std::vector<const ReadClip*>& bin : bins) {
        if (int64_t(bin.size()) > cap) {
            // Fisher-Yates shuffle of the whole bin; the first cap entries are then kept.
            for (size_t p = bin.size() - 1; p >= 1; --p) std::swap(bin[p], bin[rng.below(uint32_t(p + 1))]);
            bin.resize(size_t(cap));
        }
        for (const ReadClip* c : bin) out.push_back(*c);
    }
}
