// Cycle and context keys of a read's used bases.
#include <algorithm>
#include <cstring>

#include "algo/qcal/align_qual_base.h"
#include "base/error.h"
#include "base/nucleotide.h"

void AlignQualBase::computeCycleKeys(const char* bases, int L, int platform, bool second, bool reverse,
                                     int32_t* indelKeys, const int32_t** mismatch) const
{
    // m is the table's per-block length; a read longer than m cannot index its cycle keys and is
    // rejected below.
    const int m = args.maximum_cycle_value;
    // One past the largest real key, because keyOf maps cycle c to c - minCycle; with minCycle -5
    // and maxCycle 5 the real keys are 0..10 and nullKey is 11.
    const int32_t nullKey = maxCycle - minCycle + 1;
    if (platform >= 0 && platform <= 3) {
        if (L > m)
            throw InvalidArgument(format_error(
                "cycle %d exceeding the maximum allowed: %d, please use the --cycle_val_max argument to increase "
                "the maximum allowed value, which will increase the memory consumption",
                L, m));
        // The table holds four blocks of m keys, picked by reverse + 2 * second: forward first
        // reads use block 0, reverse second reads block 3.
        const int32_t* block = cycleKeyTable.data() + size_t(m) * (int(reverse) + 2 * int(second));
        // A reverse read uses the last L keys of its block; with m 500 and L 100 it starts at
        // offset 400.
        if (reverse) block += m - L;
        *mismatch = block;
        // Indel keys of the first and last four positions are nullKey, so reads of 8 bases or
        // fewer get only nullKey.
        if (L <= 8) {
            std::fill(indelKeys, indelKeys + L, nullKey);
        } else {
            std::memcpy(indelKeys, block, sizeof(int32_t) * size_t(L));
            std::fill(indelKeys, indelKeys + 4, nullKey);
            std::fill(indelKeys + L - 4, indelKeys + L, nullKey);
        }
        return;
    }
    if (platform >= 5 && platform <= 9) {
        // Second reads count cycles downward from -1, first reads upward from 1.
        const int step = second ? -1 : 1;
        int cycle = step;
        auto keyOf = [&](int c) { return c >= minCycle && c <= maxCycle ? c - minCycle : nullKey; };
        auto at = [&](int p) { return reverse ? L - 1 - p : p; };
        static const char kFlow[4] = {'T', 'A', 'C', 'G'};
        int p = 0;
        // Each pass over the flow order T, A, C, G gives all bases matched in that pass one cycle;
        // forward "ACGT" gives cycles 1, 1, 1, 2, since the final T is met only on the next pass.
        while (p < L) {
            for (char fb : kFlow)
                while (p < L && bases[at(p)] == fb) indelKeys[at(p++)] = keyOf(cycle);
            if (p < L) {
                cycle += step;
                // A base that isRegularBase rejects takes the new cycle and is consumed, so the
                // loop always advances.
                if (!isRegularBase(bases[at(p)])) indelKeys[at(p++)] = keyOf(cycle);
            }
        }
        *mismatch = indelKeys;
        return;
    }
    // Platform indices 4 and outside 0..9 reach here.
    throw InvalidArgument(format_error("the specified platform index %d is not supported", platform));
}

// Each position of [h, h + rangeLength) that ends k usable bases in sequencing order gets their
// packed key; all other positions of out stay nullKey.
void AlignQualBase::computeContextKeys(int L, int k, int32_t* out, int32_t nullKey, const char* bases, int h,
                                       int rangeLength, bool reverse)
{
    std::fill(out, out + L, nullKey);
    if (rangeLength < k || k <= 0) return;
    const int v = h + rangeLength - 1;
    // In sequencing order the newest base goes into the top two bits.
    const int shift = 2 * (k - 1);
    int32_t key = 0;
    int run = 0;
    for (int n = 0; n < rangeLength; ++n) {
        // A reverse read is walked from its last base down, with each code c replaced by 3 - c.
        const int i = reverse ? v - n : h + n;
        int c = baseCode(bases[i]);
        // A code above 3 restarts the run, so no key spans that base and the next k - 1 positions
        // stay nullKey.
        if (c > 3) {
            run = 0;
            key = 0;
            continue;
        }
        if (reverse) c = 3 - c;
        // The oldest base drops out at the bottom; with k 3 and codes c1, c2, c3 the key is c3 <<
        // 4 | c2 << 2 | c1.
        key = (key >> 2) | (c << shift);
        ++run;
        if (run >= k) out[i] = key;
    }
}
