// Kernel segmentation: cuts a sequence of points into segments whose points
// are alike under a positive kernel.  The kernel matrix is approximated from
// a random subsample (Nystroem: a singular value decomposition of the reduced
// kernel matrix gives a feature map), change-point candidates are the
// deepest local minima of a sliding-window split cost (ranked by their
// persistence), and the number of change points is chosen by backward
// elimination with a penalty that grows with their number.
//
// Every call re-seeds the subsample's generator, so the same points always
// give the same segments.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/java_random.h"

// The singular value decomposition of an m x n matrix (column-major) by
// LAPACK's dgesvd: k = min(m, n) singular values, U (m x k) and V^T (k x n).
class svd {
public:
    virtual ~svd() = default;
    // jobu / jobvt: 'S' computes U / V^T, 'N' leaves it out; any other letter
    // answers false.  copy: A is left alone (else it is overwritten).
    bool compute(double* A, char jobu, char jobvt, bool copy);

    int32_t m = 0, n = 0, k = 0;
    std::vector<double> singularValues, U, Vt;
};

class KernelSegmentationBase {
public:
    struct Segment {
        int32_t start = 0, end = 0; // index range [start, end) of the points
        double cost = 0;
    };

    virtual ~KernelSegmentationBase() = default;

    int32_t seed = 1216;
    int32_t maxDimension = 50;
    int32_t window = 50;
    int32_t maxCandidates = 10;
    double linearPenalty = 1.0;
    double logLinearPenalty = 1.0;

    std::vector<int32_t> candidates; // the chosen change points after a call
    std::vector<Segment> segments;

protected:
    // Segments n points whose pairwise kernel values kernel(i, j) gives
    // (indices into the caller's points).  Throws RuntimeError when the
    // decomposition fails.
    template <class Kernel>
    void run(int32_t n, const Kernel& kernel);

private:
    double rangeCost(int32_t s, int32_t e) const;
    void choose(int32_t n);

    std::vector<std::vector<double>> features;
    std::vector<double> norms;
    int32_t dim = 0;
    // The generator of the subsample.
    JavaUtil::Random random;

    void decompose(std::vector<double>& K, const std::vector<double>& C, int32_t n);
};

// T: the point type; kernel(a, b) is the derived class's.
template <class T>
class KernelSegmentation : public KernelSegmentationBase {
public:
    virtual double kernel(const T& a, const T& b) const
    {
        (void)a, (void)b;
        return 0.0;
    }
    void segment(const std::vector<T>& points)
    {
        data = points;
        run(int32_t(data.size()), [this](int32_t i, int32_t j) { return kernel(data[size_t(i)], data[size_t(j)]); });
    }

    std::vector<T> data;
};

// ---------------------------------------------------------------------------

template <class Kernel>
void KernelSegmentationBase::run(int32_t n, const Kernel& kernel)
{
    dim = std::min(n, maxDimension);
    random.setSeed(seed);
    features.clear();
    norms.clear();
    candidates.clear();
    segments.clear();
    if (n < 2 * window) {
        segments.push_back({0, n, 0.0});
        return;
    }
    std::vector<int32_t> sample(static_cast<size_t>(dim));
    for (int32_t i = 0; i < dim; ++i) sample[size_t(i)] = dim < n ? random.nextInt(n) : i;
    std::vector<double> K(size_t(dim) * size_t(dim)), C(size_t(n) * size_t(dim));
    for (int32_t j = 0; j < dim; ++j)
        for (int32_t i = 0; i < dim; ++i)
            K[size_t(j) * size_t(dim) + size_t(i)] = kernel(sample[size_t(i)], sample[size_t(j)]);
    for (int32_t p = 0; p < n; ++p)
        for (int32_t j = 0; j < dim; ++j) C[size_t(p) * size_t(dim) + size_t(j)] = kernel(p, sample[size_t(j)]);
    decompose(K, C, n);
    choose(n);
}
