/*
 * Builds one table set per precision and publishes each through an atomic pointer that the
 * header's accessors read. The tables hold the log10 and log10-factorial caches, the Jacobian, the
 * error probability by quality and the match-to-match triangle. Log-sum and normalisation work
 * relative to the largest element, so no power of ten overflows. Integer functions fall back to
 * direct computation beyond the cached range. ensureLog10Cache grows the shared caches in place,
 * so it belongs before worker threads start.
 */
#include "base/log_math.h"

#include <algorithm>

namespace {

// Converts natural logs to base 10, as log10Factorial does with lgamma_r.
constexpr double kLog10E = 0.43429448190325182765;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Values of the match-to-match triangle and of the qualities beyond it.
double matchToMatchValue(int j, int k)
{
    // Example: j = 30, k = 20 gives 1 - 0.01 - 0.001 = 0.989. When j - k > 80 the smaller
    // 10^(-j/10) term is left out. j = k = 0 gives -1, which is clamped to 0.
    double v = 1.0 - std::pow(10.0, -k / 10.0);
    if (j - k <= 80) v -= std::pow(10.0, -j / 10.0);
    return v > 0 ? v : 0.0;
}

template <typename T>
MathTables<T>& mutableTables()
{
    // Casts away the const of the shared instance; used only for growing the caches.
    if constexpr (std::is_same_v<T, float>)
        return const_cast<MathTables<float>&>(mathdetail::buildTablesFloat());
    else
        return const_cast<MathTables<double>&>(mathdetail::buildTables());
}

template <typename T>
T sumLog10(const T* begin, const T* end)
{
    if (begin == end) return -std::numeric_limits<T>::infinity();
    const T m = *std::max_element(begin, end);
    // If the largest value is -inf, every value is, and subtracting it would give NaN, so -inf is
    // returned as is.
    if (m < -std::numeric_limits<T>::max()) return m;
    T sum = 0;
    for (const T* p = begin; p != end; ++p) sum += std::pow(T(10), *p - m);
    // Example: {-1, -1}: m = -1, sum = 2, result -1 + 0.301 = -0.699.
    return m + std::log10(sum);
}

template <typename T>
void normalize(T* begin, T* end, bool takeLog10Result, bool onlySubtractMax)
{
    if (begin == end) return;
    const T m = *std::max_element(begin, end);
    if (onlySubtractMax) {
        for (T* p = begin; p != end; ++p) *p -= m;
        return;
    }
    T sum = 0;
    for (T* p = begin; p != end; ++p) sum += std::pow(T(10), *p - m);
    const T total = m + std::log10(sum);
    // Example: {0, 0} has total 0.301, giving -0.301 each in log10 or 0.5 each as plain
    // probabilities.
    for (T* p = begin; p != end; ++p) *p = takeLog10Result ? *p - total : std::pow(T(10), *p - total);
}

} // namespace

template <typename T>
MathTables<T>::MathTables()
{
    ensureCache(kInitialCacheSize);
    jacobian.resize(kJacobianSize);
    // Indexed by (hi - lo) * 10000 in approximateLog10SumLog10, covering differences from 0 to 8.
    for (int i = 0; i < kJacobianSize; ++i) jacobian[i] = T(std::log10(1.0 + std::pow(10.0, -i / 10000.0)));
    qualToErrorProb.resize(kQualities);
    for (int i = 0; i < kQualities; ++i) qualToErrorProb[i] = T(std::pow(10.0, -i / 10.0));
    matchToMatchProb.resize(kMatchToMatchSize);
    for (int j = 0; j <= kMaxGapQual; ++j)
        for (int k = 0; k <= j; ++k) matchToMatchProb[size_t(j) * (j + 1) / 2 + k] = T(matchToMatchValue(j, k));
}

template <typename T>
void MathTables<T>::ensureCache(int n)
{
    if (n <= int(log10Cache.size())) return;
    int from = int(log10Cache.size());
    log10Cache.resize(n);
    log10FactorialCache.resize(n);
    // Factorials accumulate in double for both precisions.
    double fact = 0.0;
    // Entry 0 is seeded by hand, since log10(0) is -inf and 0! = 1.
    if (from == 0) {
        log10Cache[0] = T(kNegInf);
        log10FactorialCache[0] = T(0);
        from = 1;
    } else {
        // Continue from the exact sum, not the stored (possibly float) value.
        for (int i = 1; i < from; ++i) fact += std::log10(double(i));
    }
    // Each entry is computed from the double sum, so float tables do not compound the rounding of
    // earlier entries.
    for (int i = from; i < n; ++i) {
        const double l = std::log10(double(i));
        fact += l;
        log10Cache[i] = T(l);
        log10FactorialCache[i] = T(fact);
    }
}

template struct MathTables<double>;
template struct MathTables<float>;

namespace mathdetail {

std::atomic<const MathTables<double>*> gTables{nullptr};
std::atomic<const MathTables<float>*> gTablesFloat{nullptr};

const MathTables<double>& buildTables()
{
    // A function-local static is built once even when threads race. Storing its pointer lets later
    // accessor calls skip this function; repeating the store is harmless.
    static MathTables<double>* tables = new MathTables<double>(); // kept until exit
    // Release pairs with the accessors' acquire load, so a reader that sees the pointer sees the
    // built tables.
    gTables.store(tables, std::memory_order_release);
    return *tables;
}

const MathTables<float>& buildTablesFloat()
{
    static MathTables<float>* tables = new MathTables<float>();
    gTablesFloat.store(tables, std::memory_order_release);
    return *tables;
}

} // namespace mathdetail

double matchToMatchProb(int q1, int q2)
{
    const int j = std::max(q1, q2), k = std::min(q1, q2);
    // Any negative quality gives NaN.
    if (k < 0) return kNaN;
    if (j <= MathTables<double>::kMaxGapQual) return mathTables().matchToMatchProb[size_t(j) * (j + 1) / 2 + k];
    // Beyond 254 the two error terms are summed through the Jacobian table. When the qualities
    // differ by 80 or more, the sum is simply the larger term.
    double v = 1.0 - std::pow(10.0, approximateLog10SumLog10(-k / 10.0, -j / 10.0));
    return v > 0 ? v : 0.0;
}

double log10SumLog10(const double* begin, const double* end) { return sumLog10(begin, end); }
float log10SumLog10(const float* begin, const float* end) { return sumLog10(begin, end); }

double log10SumLog10(const std::vector<double>& v, size_t start) { return log10SumLog10(v, start, v.size()); }
float log10SumLog10(const std::vector<float>& v, size_t start) { return log10SumLog10(v, start, v.size()); }

double log10SumLog10(const std::vector<double>& v, size_t start, size_t end)
{
    // end is clipped to the vector, and an empty or inverted range gives -inf.
    end = std::min(end, v.size());
    if (start >= end) return kNegInf;
    return sumLog10(v.data() + start, v.data() + end);
}

float log10SumLog10(const std::vector<float>& v, size_t start, size_t end)
{
    end = std::min(end, v.size());
    if (start >= end) return -std::numeric_limits<float>::infinity();
    return sumLog10(v.data() + start, v.data() + end);
}

void normalizeLog10(double* begin, double* end, bool takeLog10Result, bool onlySubtractMax)
{
    normalize(begin, end, takeLog10Result, onlySubtractMax);
}
void normalizeLog10(float* begin, float* end, bool takeLog10Result, bool onlySubtractMax)
{
    normalize(begin, end, takeLog10Result, onlySubtractMax);
}
void normalizeLog10(std::vector<double>& v, bool takeLog10Result, bool onlySubtractMax)
{
    normalize(v.data(), v.data() + v.size(), takeLog10Result, onlySubtractMax);
}
void normalizeLog10(std::vector<float>& v, bool takeLog10Result, bool onlySubtractMax)
{
    normalize(v.data(), v.data() + v.size(), takeLog10Result, onlySubtractMax);
}

template <typename T>
T cachedLog10(int n)
{
    if (n < 0) return std::numeric_limits<T>::quiet_NaN();
    const auto& cache = tablesOf<T>().log10Cache;
    if (size_t(n) < cache.size()) return cache[n];
    // Values beyond the cache are computed directly rather than growing the cache, which is not
    // thread-safe.
    return T(std::log10(double(n)));
}

double lnGamma(double x)
{
    int sign = 0;
    return lgamma_r(x, &sign);
}

template <typename T>
T log10Factorial(int n)
{
    if (n < 0) return std::numeric_limits<T>::quiet_NaN();
    const auto& cache = tablesOf<T>().log10FactorialCache;
    if (size_t(n) < cache.size()) return cache[n];
    // The reentrant form: filters and models call this from many threads.
    int sign = 0;
    // lgamma(n + 1) = ln(n!), converted to base 10.
    return T(lgamma_r(double(n) + 1.0, &sign) * kLog10E);
}

template <typename T>
T log10BinomialCoefficient(int n, int k)
{
    if (n < 0 || k < 0 || k > n) return std::numeric_limits<T>::quiet_NaN();
    return log10Factorial<T>(n) - log10Factorial<T>(k) - log10Factorial<T>(n - k);
}

template <typename T>
T log10BinomialProbability(int n, int k, std::type_identity_t<T> log10p)
{
    // The small tolerance accepts log10p values just above 0, which rounding can produce.
    if (log10p > T(1e-18)) return std::numeric_limits<T>::quiet_NaN();
    const T q = log10p > 0 ? T(0) : std::log10(T(1) - std::pow(T(10), log10p));
    // Example: n = 2, k = 1, p = 0.5 gives log10 2 - 0.301 - 0.301 = log10 0.5 = -0.301.
    return log10BinomialCoefficient<T>(n, k) + T(k) * log10p + T(n - k) * q;
}

template <typename T>
void ensureLog10Cache(int n)
{
    mutableTables<T>().ensureCache(n);
}

// Explicit instantiations here back the header's extern template declarations.
template float cachedLog10<float>(int);
template double cachedLog10<double>(int);
template float log10Factorial<float>(int);
template double log10Factorial<double>(int);
template float log10BinomialCoefficient<float>(int, int);
template double log10BinomialCoefficient<double>(int, int);
template float log10BinomialProbability<float>(int, int, float);
template double log10BinomialProbability<double>(int, int, double);
template void ensureLog10Cache<float>(int);
template void ensureLog10Cache<double>(int);
