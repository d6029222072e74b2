// Order statistics of plain double arrays (medians and percentiles found by
// selection, never by sorting), the sample standard deviation, and svdMatrix,
// one singular value decomposition with its pseudo-inverse and rank reduction.
#pragma once

#include <cstdint>
#include <vector>

// How computeMedian and computePercentile treat the caller's array.
enum : uint8_t {
    kOnCopy = 0,  // a private copy; the array stays as it was
    kInPlace = 1, // the array is permuted
};

// Moves the value at pivotIndex to its sorted place within [lo, hi] and
// returns that place r: values[lo..r-1] <= values[r] <= values[r+1..hi].
// A NaN pivot leaves the array alone and returns pivotIndex.  Throws
// InvalidArgument "Failed to perform array partition." for a pivot index
// outside [lo, hi].
int32_t partitionAround(double* values, int32_t lo, int32_t hi, int32_t pivotIndex);
// The value of rank k (an index into the whole array) among
// values[first..end-1]; permutes that range.  NaN when a NaN is met as pivot.
double kthSmallest(double* values, int32_t first, int32_t end, int32_t k);

// Median (mean of the two middle values for an even n); NaN for n = 0.
double computeMedian(double* values, int32_t n, uint8_t mode);
double computeMedian(const double* row, int32_t n); // on a copy
// Percentile p (percent): position x = p (n + 1) / 100, interpolated between
// the values of rank floor(x) - 1 and floor(x); the minimum for p <= 0 or
// x < 1, the maximum for p >= 100 or x >= n.  NaN for n = 0.
double computePercentile(double* values, int32_t n, uint8_t mode, double p);
double computePercentile(const double* row, int32_t n, double p); // on a copy
double medianInPlace(double* values, int32_t n);
double medianOfCopy(const double* values, int32_t n);
// Sample standard deviation (n - 1 in the denominator): NaN for n < 2.
double standardDeviation(const double* values, int32_t n);

// A = U S V^T of an m x n matrix; all arrays column-major.
class svdMatrix {
public:
    svdMatrix(int32_t m, int32_t n);

    // Decomposes a (m x n, column-major; overwritten unless copyInput).
    // jobu and jobvt: 'S' computes the first k singular vectors, 'N' none.
    // False for another job letter or when LAPACK fails.
    bool decompose(double* a, char jobu, char jobvt, bool copyInput);
    // pseudoInverse = V diag(1/s) U^T (n x m), where singular values at or
    // below max(m, n) * machine epsilon * the largest count as zero.  False
    // without u or vt.
    bool computePseudoInverse();
    // Keeps numEigen singular values (all of them, at most k), or, for
    // numEigen <= 0, those leading values above 0.7 times their mean; fills
    // scaledU with the kept columns of U times their singular values.  False
    // without u or singular values.
    bool truncate(int32_t numEigen);
    // Drops every array.
    void release();

    // The singular values at or below this count as zero in the
    // pseudo-inverse.
    double tolerance() const;

    int32_t m, n, k;
    int32_t rank = 0;
    std::vector<double> singularValues; // k, descending
    std::vector<double> u;              // m x k, leading dimension m
    std::vector<double> vt;             // k x n, leading dimension k
    std::vector<double> pseudoInverse;  // n x m, leading dimension n
    std::vector<double> scaledU;        // m x rank, leading dimension m
};
