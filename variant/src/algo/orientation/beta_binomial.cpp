#include "algo/orientation/beta_binomial.h"

#include <cmath>
#include <limits>

#include "base/log_math.h"

namespace {

constexpr double kLog10E = 0.4342944819032518;

// lgamma without its process-wide sign: safe from any thread.
} // namespace

BetaBinomial::BetaBinomial(double a, double b) : alpha(a), beta(b), logBeta(lnGamma(a) + lnGamma(b) - lnGamma(a + b)) {}

double BetaBinomial::logProbability(int32_t n, int32_t k) const
{
    if (n < 0 || k < 0 || k > n) return std::numeric_limits<double>::quiet_NaN();
    // ln C(n, k) from the log10 factorial cache.
    return log10BinomialCoefficient(n, k) / kLog10E + lnGamma(k + alpha) + lnGamma(n - k + beta) -
           lnGamma(n + alpha + beta) - logBeta;
}
