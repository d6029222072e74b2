// The base likelihood rows of the haplotype callers.
#include "algo/vcall/ploidy_likelihood_table.h"

#include <cmath>

#include "base/log_math.h"

// Fills one table of log10 likelihoods for ploidy p, one row per base quality q below 256: with e
// = 10^(-q/10), entry j of row q is log10(((p-j)(1-e) + j·e/3)/p). Entry 0 is therefore log10(1-e)
// and entry p is log10(e/3). Row 256 uses the fixed error 10^-4.5 without the division by three.
// Rows 257 to 512 share the offsets of rows 0 to 255, except when p is 1, where three-entry
// diploid rows are written after the first 257 rows.
void PloidyLikelihoodTable::build(int p)
{
    ploidy_ = p;
    const size_t n = (size_t)p + 1;
    buffer_.assign(257 * n + (p == 1 ? 768 : 0), 0.0);
    offsets_.assign(kRows, 0);
    const double lp = std::log10((double)p);
    for (int q = 0; q < 256; ++q) {
        const double e = std::pow(10.0, -q / 10.0);
        double* r = buffer_.data() + (size_t)q * n;
        offsets_[(size_t)q] = (size_t)q * n;
        r[0] = std::log10(1.0 - e);
        r[p] = -q / 10.0 - std::log10(3.0);
        for (int j = 1; j < p; ++j)
            r[j] = approximateLog10SumLog10(std::log10((double)(p - j)) + std::log10(1.0 - e),
                                            std::log10((double)j) + std::log10(e / 3.0)) -
                   lp;
    }
    {
        double* r = buffer_.data() + 256 * n;
        offsets_[256] = 256 * n;
        const double good = std::log10(1.0 - std::pow(10.0, -4.5));
        r[0] = good;
        r[p] = -4.5;
        for (int j = 1; j < p; ++j)
            r[j] = approximateLog10SumLog10(std::log10((double)(p - j)) + good, std::log10((double)j) - 4.5) - lp;
    }
    for (int q = 0; q < 256; ++q) {
        if (p != 1) {
            offsets_[257 + (size_t)q] = offsets_[(size_t)q];
            continue;
        }
        const size_t off = 257 * n + (size_t)q * 3;
        offsets_[257 + (size_t)q] = off;
        double* r = buffer_.data() + off;
        const double e = std::pow(10.0, -q / 10.0);
        r[0] = std::log10(1.0 - e);
        r[1] = approximateLog10SumLog10(std::log10(1.0 - e), std::log10(e / 3.0)) - std::log10(2.0);
        r[2] = std::log10(e / 3.0);
    }
}
