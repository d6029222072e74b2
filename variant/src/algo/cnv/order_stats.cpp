/*
 * Selection-based order statistics, plus a wrapper around LAPACK's singular value decomposition.
 * kthSmallest calls partitionAround again and again, narrowing the range until the pivot lands on
 * the wanted rank. The median and percentile functions are built on kthSmallest and either permute
 * the caller's array or work on a private copy. In svdMatrix, decompose must run before
 * computePseudoInverse and truncate, because both read the singular values and vectors it stores.
 * release frees every array but keeps the dimensions and the rank.
 */
#include "algo/cnv/order_stats.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>

#include "base/error.h"
#include "base/lapack.h"

namespace {

// Returned for empty input and whenever selection meets a NaN pivot.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Three-way partition of [lo, hi] around v = values[pivotIndex] (not NaN):
// afterwards [lo, lt) < v, [lt, gt] == v, (gt, hi] > v or unordered.
std::pair<int32_t, int32_t> partition3(double* values, int32_t lo, int32_t hi, int32_t pivotIndex)
{
    // A NaN element is neither below nor equal to v, so it is swapped into the upper part; only a
    // NaN pivot needs the caller's own check.
    const double v = values[pivotIndex];
    // lt is the first pivot-equal slot, i the next unexamined one and gt the last unexamined one;
    // a value swapped in from gt is examined next because i does not advance.
    int32_t lt = lo, i = lo, gt = hi;
    while (i <= gt) {
        if (values[i] < v)
            std::swap(values[lt++], values[i++]);
        else if (values[i] == v)
            ++i;
        else
            std::swap(values[i], values[gt--]);
    }
    // Example: {3, 1, 3, 5, 2} with v = 3 ends as {1, 2, 3, 3, 5} with lt = 2 and gt = 3, and
    // partitionAround then returns 2 + 1 / 2 = 2.
    return {lt, gt};
}

} // namespace

int32_t partitionAround(double* values, int32_t lo, int32_t hi, int32_t pivotIndex)
{
    if (pivotIndex < lo || pivotIndex > hi) throw InvalidArgument(format_error("Failed to perform array partition."));
    if (std::isnan(values[pivotIndex])) return pivotIndex;
    // A one-element range is already in place, and the range check above makes hi equal pivotIndex
    // there.
    if (lo >= hi) return hi;
    const auto [lt, gt] = partition3(values, lo, hi, pivotIndex);
    // The middle of the run of pivot values keeps the two sides balanced.
    return lt + (gt - lt) / 2;
}

// Expects first <= k < end; k stays an absolute index, and each narrowed range still contains it.
double kthSmallest(double* values, int32_t first, int32_t end, int32_t k)
{
    int32_t last = end - 1;
    // Example: first = 0 and end = 10 give last = 9 and pivotIndex = floor(9 * 0.6) = 5; if that
    // pivot settles at r = 7 and k = 3, the search goes on in [0, 6].
    while (first < last) {
        // The pivot at 60% of the range: sorted input stays linear.
        const int32_t pivotIndex = first + static_cast<int32_t>(std::floor((last - first) * 0.6));
        const int32_t r = partitionAround(values, first, last, pivotIndex);
        // A NaN pivot is left in place and reported at r, so the selection yields NaN rather than
        // a rank.
        if (std::isnan(values[r])) return kNaN;
        if (r == k) return values[r];
        if (k < r)
            last = r - 1;
        else
            first = r + 1;
    }
    // The loop ends with first == last, the one position left that must hold rank k.
    return values[first];
}

double computeMedian(double* values, int32_t n, uint8_t mode)
{
    if (n <= 0) return kNaN;
    std::vector<double> copy;
    if (mode == kOnCopy) {
        copy.assign(values, values + n);
        values = copy.data();
    }
    // For n = 5 this is rank 2.
    if (n % 2 == 1) return kthSmallest(values, 0, n, (n - 1) / 2);
    // Each call searches the whole array again, so the order of the two selections does not
    // matter; for {4, 1, 3, 2}, b = 3, a = 2 and the median is 2.5.
    const double b = kthSmallest(values, 0, n, n / 2);
    const double a = kthSmallest(values, 0, n, n / 2 - 1);
    return (a + b) * 0.5;
}

double medianInPlace(double* values, int32_t n) { return computeMedian(values, n, kInPlace); }

double medianOfCopy(const double* values, int32_t n)
{
    // Mode kOnCopy reads the array only.
    return computeMedian(const_cast<double*>(values), n, kOnCopy);
}

double computeMedian(const double* row, int32_t n) { return medianOfCopy(row, n); }

namespace {

double percentileInPlace(double* values, int32_t n, double p)
{
    if (n <= 0) return kNaN;
    if (p <= 0) return kthSmallest(values, 0, n, 0);
    // Example: n = 10 and p = 25 give x = 2.75, so c = 2 and the result is rank 1 plus 0.75 of the
    // step to rank 2; p = 5 gives x = 0.55 and the minimum, and p = 95 gives x = 10.45 and the
    // maximum.
    const double x = p >= 100 ? n : p * (n + 1) / 100;
    const double fc = std::floor(x);
    if (fc <= 0) return kthSmallest(values, 0, n, 0);
    if (fc >= n) return kthSmallest(values, 0, n, n - 1);
    const int32_t c = static_cast<int32_t>(fc);
    // Both selections cover all n values, so the permutation left by the first does not change the
    // second's answer.
    const double lo = kthSmallest(values, 0, n, c - 1);
    const double hi = kthSmallest(values, 0, n, c);
    return (hi - lo) * (x - c) + lo;
}

} // namespace

double computePercentile(double* values, int32_t n, uint8_t mode, double p)
{
    // The cast to const double* selects the copying overload below instead of calling this
    // function again.
    if (mode != kOnCopy) return percentileInPlace(values, n, p);
    return computePercentile(static_cast<const double*>(values), n, p);
}

double computePercentile(const double* row, int32_t n, double p)
{
    if (n <= 0) return kNaN;
    std::vector<double> copy(row, row + n);
    return percentileInPlace(copy.data(), n, p);
}

double standardDeviation(const double* values, int32_t n)
{
    // Two passes: the mean first, then the squared deviations from it. Example: {1, 2, 3} has mean
    // 2 and ss = 2, giving sqrt(2 / 2) = 1.
    if (n < 2) return kNaN;
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) sum += values[i];
    const double mean = sum / n;
    double ss = 0.0;
    for (int32_t i = 0; i < n; ++i) ss += (values[i] - mean) * (values[i] - mean);
    return std::sqrt(ss / (n - 1));
}

// ---------------------------------------------------------------------------
// svdMatrix

svdMatrix::svdMatrix(int32_t rows, int32_t cols) : m(rows), n(cols), k(std::min(rows, cols)) {}

bool svdMatrix::decompose(double* a, char jobu, char jobvt, bool copyInput)
{
    // Only 'S' and 'N' are accepted, so u and vt, when present, have exactly k columns or rows.
    if ((jobu != 'S' && jobu != 'N') || (jobvt != 'S' && jobvt != 'N')) return false;
    // The outputs are sized or emptied before any early return, so their sizes match the job
    // letters even for an empty matrix.
    singularValues.assign(static_cast<size_t>(std::max(k, 0)), 0.0);
    if (jobu == 'S')
        u.assign(static_cast<size_t>(m) * static_cast<size_t>(k), 0.0);
    else
        u.clear();
    if (jobvt == 'S')
        vt.assign(static_cast<size_t>(k) * static_cast<size_t>(n), 0.0);
    else
        vt.clear();
    // With m or n at 0 there is nothing to decompose, and the zero-length outputs are the result.
    if (k <= 0) return true;
    std::vector<double> copy;
    if (copyInput) {
        copy.assign(a, a + static_cast<size_t>(m) * static_cast<size_t>(n));
        a = copy.data();
    }
    // Leading dimensions of the column-major layouts: a and u have m rows, vt has k.
    const int lda = m, ldu = m, ldvt = k;
    // LAPACK wants valid (if unused) addresses for the vectors not asked for.
    double dummy = 0.0;
    double* uPtr = u.empty() ? &dummy : u.data();
    double* vtPtr = vt.empty() ? &dummy : vt.data();
    const int ldvtArg = vt.empty() ? 1 : ldvt;
    const int lduArg = u.empty() ? 1 : ldu;
    double query = 0.0;
    // lwork = -1 is the LAPACK workspace query: the first call only writes the optimal workspace
    // size into query, and the second call decomposes with that much workspace.
    int lwork = -1, info = 0;
    lapack::dgesvd(&jobu, &jobvt, &m, &n, a, &lda, singularValues.data(), uPtr, &lduArg, vtPtr, &ldvtArg, &query,
                   &lwork, &info);
    if (info != 0) return false;
    // At least 1, since dgesvd requires a workspace length of at least 1.
    lwork = std::max(1, static_cast<int>(query));
    std::vector<double> work(static_cast<size_t>(lwork));
    lapack::dgesvd(&jobu, &jobvt, &m, &n, a, &lda, singularValues.data(), uPtr, &lduArg, vtPtr, &ldvtArg, work.data(),
                   &lwork, &info);
    return info == 0;
}

double svdMatrix::tolerance() const
{
    if (singularValues.empty()) return 0.0;
    // Example: m = 100, n = 10 and a largest singular value of 5 give 100 * 2.2e-16 * 5, about
    // 1.1e-13; singularValues[0] is the largest because dgesvd returns them in descending order.
    return std::max(m, n) * DBL_EPSILON * singularValues[0];
}

bool svdMatrix::computePseudoInverse()
{
    const size_t mm = static_cast<size_t>(std::max(m, 0)), nn = static_cast<size_t>(std::max(n, 0));
    // Zero-filled first, so every return below leaves an n x m result, all zeros when no vectors
    // exist.
    pseudoInverse.assign(mm * nn, 0.0);
    if (u.empty() || vt.empty()) {
        // Without vectors, only an empty decomposition (k <= 0) counts as success.
        if (k > 0) return false;
        return true;
    }
    // A singular value that is zero to working precision carries no
    // information; inverting it would fill the result with noise or
    // infinities, so it contributes nothing.
    const double tol = tolerance();
    std::vector<double> inv(static_cast<size_t>(k), 0.0);
    for (int32_t j = 0; j < k; ++j)
        if (singularValues[j] > tol) inv[j] = 1.0 / singularValues[j];
    // Element (c, i) of V diag(inv) U^T: vt[j + c*k] is V(c, j) and u[i + j*m] is U(i, j), summed
    // over the singular values that were inverted.
    for (size_t i = 0; i < mm; ++i) {
        for (size_t c = 0; c < nn; ++c) {
            double sum = 0.0;
            for (int32_t j = 0; j < k; ++j) {
                if (inv[j] == 0.0) continue;
                sum += vt[static_cast<size_t>(j) + c * static_cast<size_t>(k)] * inv[j] *
                       u[i + static_cast<size_t>(j) * mm];
            }
            // Column-major with leading dimension n.
            pseudoInverse[c + i * nn] = sum;
        }
    }
    return true;
}

bool svdMatrix::truncate(int32_t numEigen)
{
    // Example for numEigen <= 0: singular values {10, 5, 1, 0} have mean 4 and cutoff 2.8, giving
    // rank 2. rank is set before the checks below, so a failing call still leaves it chosen.
    if (numEigen <= 0) {
        rank = 0;
        if (k > 0 && !singularValues.empty()) {
            double sum = 0.0;
            for (int32_t i = 0; i < k; ++i) sum += singularValues[i];
            const double c = 0.7 * (sum / k);
            while (rank < k && singularValues[rank] > c) ++rank;
        }
    } else {
        // A request above k is capped at k.
        rank = std::min(numEigen, k);
    }
    if (u.empty() && k > 0) return false;
    if (singularValues.empty() && k > 0) return false;
    const size_t mm = static_cast<size_t>(m);
    scaledU.assign(mm * static_cast<size_t>(rank), 0.0);
    for (int32_t i = 0; i < rank; ++i)
        for (size_t j = 0; j < mm; ++j) scaledU[j + i * mm] = u[j + i * mm] * singularValues[i];
    return true;
}

void svdMatrix::release()
{
    // clear alone keeps the capacity; shrink_to_fit asks for it to be freed. The dimensions and
    // rank stay as they were.
    singularValues.clear();
    singularValues.shrink_to_fit();
    u.clear();
    u.shrink_to_fit();
    vt.clear();
    vt.shrink_to_fit();
    pseudoInverse.clear();
    pseudoInverse.shrink_to_fit();
    scaledU.clear();
    scaledU.shrink_to_fit();
}
