// Summaries of the posterior samples of the copy-number Markov chains: the
// mode of a Gaussian kernel density estimate, the shortest interval holding
// a given share of the samples, and the nine deciles.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

struct PosteriorSummary {
    double mode = 0;
    double lower = 0; // the credible interval
    double upper = 0;
    std::array<double, 9> deciles{}; // the 10th, 20th, ..., 90th percentiles

    // A parameter without a usable posterior (a segment without targets or
    // without het sites) has a NaN mode.
    bool defined() const { return mode == mode; }
};

// The summary of samples at level alpha (the interval holds a share 1 -
// alpha of them).  The mode is the maximum of the kernel density estimate
// (bandwidth 1.06 sd n^-0.2) over [min, max], searched from the mean; the
// mean itself when the samples do not spread (sd < 1e-10); NaN, with a NaN
// interval, when a sample is NaN.  Throws InvalidArgument "Cannot get
// posterior for zero-length dataset." for no samples and "Alpha should be
// within 0 and 1." for alpha outside (0, 1).
PosteriorSummary posteriorSummary(const std::vector<double>& samples, double alpha);

// Fills the deciles from values (percentiles interpolated at p (n + 1) / 100
// by selection).  Throws InvalidArgument "Cannot get percentile for zero-
// length dataset." for no values.
void posteriorDeciles(PosteriorSummary& summary, const std::vector<double>& values);
void posteriorDeciles(PosteriorSummary& summary, const double* values, size_t count);

// The Gaussian kernel density estimate of samples at x with bandwidth h.
double kernelDensity(double x, const std::vector<double>& samples, double h);
