// Log-space arithmetic on base-10 logarithms: exact and table-driven log10 of
// a sum of powers of ten, normalisation, cached log10(n) and log10(n!),
// binomial terms, and the process-wide numeric tables (also read by the
// pair-HMM: error and match-to-match probabilities by quality).
//
// Double-precision functions have single-precision twins: overloads taking
// floats, and for functions of integers the <float> instantiation
// (cachedLog10<float>(n)).
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <vector>

template <typename T>
struct MathTables {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, float>);
    static constexpr int kInitialCacheSize = 201;
    static constexpr int kJacobianSize = 80001; // log10(1 + 10^(-i/10000)), i <= 80000
    static constexpr int kQualities = 128;
    static constexpr int kMaxGapQual = 254;
    static constexpr int kMatchToMatchSize = 255 * 256 / 2;

    std::vector<T> log10Cache;          // log10(i); entry 0 is -inf
    std::vector<T> log10FactorialCache; // log10(i!)
    std::vector<T> jacobian;
    std::vector<T> qualToErrorProb;  // 10^(-i/10)
    std::vector<T> matchToMatchProb; // j(j+1)/2 + k for k <= j <= 254

    MathTables();
    // Grows both caches to n entries; never shrinks.  Not thread-safe:
    // only during single-threaded initialisation.
    void ensureCache(int n);
};

// The two process-wide instances, each built on its first use (once, by
// whichever thread comes first; a run that needs neither never builds them)
// and kept until exit.
namespace mathdetail {
extern std::atomic<const MathTables<double>*> gTables;
extern std::atomic<const MathTables<float>*> gTablesFloat;
const MathTables<double>& buildTables();
const MathTables<float>& buildTablesFloat();
} // namespace mathdetail

inline const MathTables<double>& mathTables()
{
    const MathTables<double>* t = mathdetail::gTables.load(std::memory_order_acquire);
    return t ? *t : mathdetail::buildTables();
}
inline const MathTables<float>& mathTablesFloat()
{
    const MathTables<float>* t = mathdetail::gTablesFloat.load(std::memory_order_acquire);
    return t ? *t : mathdetail::buildTablesFloat();
}
template <typename T>
inline const MathTables<T>& tablesOf()
{
    if constexpr (std::is_same_v<T, float>)
        return mathTablesFloat();
    else
        return mathTables();
}

// Match-to-match probability of two gap-open qualities (any order), from
// the triangle for qualities up to 254, computed otherwise.
double matchToMatchProb(int q1, int q2);

// log10(sum of 10^x) over [begin, end); -inf for an empty range.
double log10SumLog10(const double* begin, const double* end);
float log10SumLog10(const float* begin, const float* end);
double log10SumLog10(const std::vector<double>& v, size_t start = 0);
float log10SumLog10(const std::vector<float>& v, size_t start = 0);
double log10SumLog10(const std::vector<double>& v, size_t start, size_t end);
float log10SumLog10(const std::vector<float>& v, size_t start, size_t end);

// log10(10^a + 10^b) from the Jacobian table (exact to about 1e-8).
inline double approximateLog10SumLog10(double a, double b)
{
    double hi = a, lo = b;
    if (lo > hi) {
        hi = b;
        lo = a;
    }
    if (lo < -std::numeric_limits<double>::max()) return hi;
    const double d = hi - lo;
    if (d >= 8.0) return hi;
    return hi + mathTables().jacobian[size_t(d * 10000.0 + 0.5)];
}

inline float approximateLog10SumLog10(float a, float b)
{
    float hi = a, lo = b;
    if (lo > hi) {
        hi = b;
        lo = a;
    }
    if (lo < -std::numeric_limits<float>::max()) return hi;
    const float d = hi - lo;
    if (d >= 8.0f) return hi;
    return hi + mathTablesFloat().jacobian[size_t(double(d) * 10000.0 + 0.5)];
}

inline double approximateLog10SumLog10(double a, double b, double c)
{
    return approximateLog10SumLog10(a, approximateLog10SumLog10(b, c));
}
inline float approximateLog10SumLog10(float a, float b, float c)
{
    return approximateLog10SumLog10(a, approximateLog10SumLog10(b, c));
}

// Normalises log10 values in place: with onlySubtractMax, subtracts the
// largest; else to log10 probabilities summing to one (takeLog10Result) or
// to plain probabilities.
void normalizeLog10(double* begin, double* end, bool takeLog10Result, bool onlySubtractMax = false);
void normalizeLog10(float* begin, float* end, bool takeLog10Result, bool onlySubtractMax = false);
void normalizeLog10(std::vector<double>& v, bool takeLog10Result, bool onlySubtractMax = false);
void normalizeLog10(std::vector<float>& v, bool takeLog10Result, bool onlySubtractMax = false);

// ln |Gamma(x)|, the reentrant form: std::lgamma writes the global signgam,
// a data race when workers call it at once.
double lnGamma(double x);

// log10(n); NaN for n < 0, -inf for 0.
template <typename T = double>
T cachedLog10(int n);
// log10(n!); NaN for n < 0.
template <typename T = double>
T log10Factorial(int n);
// log10 C(n, k); NaN when k > n or either is negative.
template <typename T = double>
T log10BinomialCoefficient(int n, int k);
// log10(C(n, k) p^k (1-p)^(n-k)) for log10p = log10(p); NaN when log10p > 1e-18.
template <typename T = double>
T log10BinomialProbability(int n, int k, std::type_identity_t<T> log10p);
// Grows the log10 and log10-factorial caches of that precision to n entries.
template <typename T = double>
void ensureLog10Cache(int n);

extern template float cachedLog10<float>(int);
extern template double cachedLog10<double>(int);
extern template float log10Factorial<float>(int);
extern template double log10Factorial<double>(int);
extern template float log10BinomialCoefficient<float>(int, int);
extern template double log10BinomialCoefficient<double>(int, int);
extern template float log10BinomialProbability<float>(int, int, float);
extern template double log10BinomialProbability<double>(int, int, double);
extern template void ensureLog10Cache<float>(int);
extern template void ensureLog10Cache<double>(int);
