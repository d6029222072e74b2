// The copy-ratio half of the joint segment model of TNcnv.
//
// Every target value of a segment is either normal around the segment's
// mean, with one variance shared by all segments, or an outlier drawn
// uniformly over the range of all values.  A Markov chain samples the
// variance, the outlier probability (Beta(5, 95) prior), the segment means
// and one outlier flag per target; the samples after burn-in are summarised
// per parameter.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/cnv/posterior_summary.h"
#include "algo/cnv/slice_sampler.h"

class CopyRatioModeller {
public:
    virtual ~CopyRatioModeller() = default;

    // Builds the model for segments given by their targets' copy-ratio
    // values (one vector per segment, targets in order; a segment may have
    // none).  The starting variance is the mean of the sample variances of
    // the segments with two targets or more (a one-target segment has no
    // spread of its own to offer); without any such segment it is the
    // spread of all values, and a small positive value when that is not
    // positive either.  Clears every sample.
    void initialize(std::vector<std::vector<double>> segmentValues);
    // numSamples - 1 sweeps; the sweeps numbered numBurnIn and later (from
    // 1) are stored.  Nothing happens for numSamples < 2.
    void runMCMC(JavaUtil::Random& rng, int32_t numSamples, int32_t numBurnIn);

    std::vector<PosteriorSummary> segmentMeanPosteriors(double alpha) const;
    PosteriorSummary variancePosterior(double alpha) const;
    PosteriorSummary outlierProbabilityPosterior(double alpha) const;

    // The log densities of the sampler (additive constants dropped).
    double logLikelihoodOfVariance(double v) const;
    double logLikelihoodOfMean(double m, size_t segment) const;

    std::vector<double> means; // NaN for a segment without targets
    std::vector<std::vector<bool>> outlierFlags;
    double variance = 0;
    double outlierProbability = 0.05;
    std::vector<std::vector<double>> meanSamples;
    std::vector<std::vector<std::vector<bool>>> outlierFlagSamples;
    std::vector<double> varianceSamples;
    std::vector<double> outlierProbabilitySamples;
    std::vector<std::vector<double>> targetValues;
    double initialVariance = 0;
    double varianceSliceWidth = 0;
    double minValue = 0;
    double maxValue = 0;
    double meanSliceWidth = 0;
    double logOutlierDensity = 0;
    int32_t targetCount = 0;
};
