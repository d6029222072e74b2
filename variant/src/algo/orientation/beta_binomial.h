// The beta-binomial distribution of the orientation model and the strand
// bias filter; thread-safe (no shared state).
#pragma once

#include <cstdint>

class BetaBinomial {
public:
    BetaBinomial() = default;
    BetaBinomial(double alpha, double beta);

    // ln P(k successes in n trials); NaN when k > n or either is negative.
    double logProbability(int32_t n, int32_t k) const;

    double alpha = 1, beta = 1;
    double logBeta = 0; // ln B(alpha, beta)
};
