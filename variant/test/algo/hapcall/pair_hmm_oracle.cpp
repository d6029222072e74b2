/*
 * Computes log10 of the read's likelihood given the haplotype. It fills match, insertion and
 * deletion tables of (R+1)×(H+1) long doubles row by row, then sums the last read row.
 */
#include "pair_hmm_oracle.h"

#include <algorithm>
#include <cmath>

double pairHmmOracle(const std::string& read, const std::vector<PairHmmOracleQuals>& q, const std::string& hap)
{
    using LD = long double;
    const int R = int(read.size()), H = int(hap.size());
    auto err = [](int x) { return std::pow(LD(10), -LD(x) / 10); };
    std::vector<LD> M((R + 1) * (H + 1)), X(M.size()), Y(M.size());
    auto at = [&](int i, int j) { return size_t(i) * (H + 1) + j; };
    // Row 0 seeds every deletion cell with 1/H, so the read may start at any haplotype column.
    for (int j = 0; j <= H; ++j) Y[at(0, j)] = LD(1) / H;
    for (int i = 1; i <= R; ++i) {
        const PairHmmOracleQuals& p = q[size_t(i - 1)];
        // If the two gap qualities differ by more than 80, only the smaller one's error counts.
        // The clamp stops a negative weight, e.g. ins=del=3 gives 1-2·0.501 = -0.002.
        const int a = std::max(p.ins, p.del), b = std::min(p.ins, p.del);
        LD mm = a - b > 80 ? 1 - err(b) : 1 - err(a) - err(b);
        if (mm < 0) mm = 0;
        const LD gm = 1 - err(p.gcp), mi = err(p.ins), ii = err(p.gcp), md = err(p.del), dd = err(p.gcp);
        const LD pm = 1 - err(p.base), px = err(p.base) / 3;
        for (int j = 1; j <= H; ++j) {
            const char r = read[size_t(i - 1)], h = hap[size_t(j - 1)];
            const LD prior = (r == h || r == 'N' || h == 'N') ? pm : px;
            M[at(i, j)] = prior * (mm * M[at(i - 1, j - 1)] + gm * (X[at(i - 1, j - 1)] + Y[at(i - 1, j - 1)]));
            X[at(i, j)] = mi * M[at(i - 1, j)] + ii * X[at(i - 1, j)];
            Y[at(i, j)] = md * M[at(i, j - 1)] + dd * Y[at(i, j - 1)];
        }
    }
    LD sum = 0;
    // Summing every end column lets the read end anywhere; deletion cells are left out.
    for (int j = 1; j <= H; ++j) sum += M[at(R, j)] + X[at(R, j)];
    return double(std::log10(sum));
}
