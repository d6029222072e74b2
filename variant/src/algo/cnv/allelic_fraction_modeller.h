// The allelic-fraction half of the joint segment model of TNcnv.
//
// A Markov chain over the three global parameters of the allelic-fraction
// model (mean bias, bias variance, outlier probability) and the minor-allele
// fraction of every segment, each updated by slice sampling against the
// likelihoods of AllelicFraction; the samples after burn-in are summarised
// per parameter.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/cnv/posterior_summary.h"
#include "algo/cnv/slice_sampler.h"

class AllelicFraction;

class AllelicFractionModeller {
public:
    virtual ~AllelicFractionModeller() = default;

    // Builds the model for segments with the given numbers of het sites,
    // over data whose segments are already those segments: fits data's
    // parameters by maximum likelihood, starts the chain there and takes
    // every slice width from the curvature at the start.  Draws nothing.
    void initialize(const std::vector<int32_t>& segmentSiteCounts, AllelicFraction* data);
    // numSamples - 1 sweeps; the sweeps numbered numBurnIn and later (from
    // 1) are stored.  Nothing happens for numSamples < 2.  data's minor
    // fractions follow the chain.
    void runMCMC(JavaUtil::Random& rng, int32_t numSamples, int32_t numBurnIn);

    std::vector<PosteriorSummary> minorFractionPosteriors(double alpha) const;
    PosteriorSummary meanBiasPosterior(double alpha) const;
    PosteriorSummary biasVariancePosterior(double alpha) const;
    PosteriorSummary outlierProbabilityPosterior(double alpha) const;

    double meanBias = 1.0;
    double biasVariance = 0.1;
    double outlierProbability = 0.01;
    std::vector<double> minorFractions; // NaN for a segment without sites after the first sweep
    std::vector<double> meanBiasSamples;
    std::vector<double> biasVarianceSamples;
    std::vector<double> outlierProbabilitySamples;
    std::vector<std::vector<double>> minorFractionSamples;
    std::vector<int32_t> siteCounts; // per segment
    AllelicFraction* data = nullptr;
    double meanBiasSliceWidth = 0;
    double biasVarianceSliceWidth = 0;
    double outlierProbabilitySliceWidth = 0;
    std::vector<double> minorFractionSliceWidths;
};
