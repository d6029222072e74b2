/*
 * Runs a slice-sampling Markov chain over the allelic-fraction model held in an AllelicFraction.
 * initialize refits that model by maximum likelihood, starts the chain at its estimates and sets
 * every slice width from estimateSliceWidth at that point. runMCMC then updates the three global
 * parameters and each segment's minor fraction in turn, copying the fractions back into the model
 * so its likelihoods see them. The posterior methods summarise the stored post-burn-in draws, so
 * initialize must come first and runMCMC before any summary.
 */
#include "algo/cnv/allelic_fraction_modeller.h"

#include <cmath>
#include <limits>

#include "algo/cnv/allele_fraction_model.h"

void AllelicFractionModeller::initialize(const std::vector<int32_t>& segmentSiteCounts, AllelicFraction* model)
{
    siteCounts = segmentSiteCounts;
    data = model;
    // The caller's model is changed: its fields now hold the fitted values copied below.
    data->estimateParameters();
    meanBias = data->meanBias;
    biasVariance = data->biasVariance;
    outlierProbability = data->outlierProbability;
    minorFractions = data->minorFractions;

    const AllelicFraction& d = *data;
    meanBiasSliceWidth =
        estimateSliceWidth([&](double b) { return d.logLikelihood(b, biasVariance, outlierProbability); }, meanBias);
    biasVarianceSliceWidth =
        estimateSliceWidth([&](double v) { return d.logLikelihood(meanBias, v, outlierProbability); }, biasVariance);
    outlierProbabilitySliceWidth =
        estimateSliceWidth([&](double p) { return d.logLikelihood(meanBias, biasVariance, p); }, outlierProbability);
    minorFractionSliceWidths.assign(minorFractions.size(), 0);
    // One width per segment, each taken from that segment's own likelihood at its fitted fraction.
    for (size_t i = 0; i < minorFractions.size(); ++i)
        minorFractionSliceWidths[i] = estimateSliceWidth(
            [&](double f) { return d.segmentLogLikelihood(i, meanBias, biasVariance, outlierProbability, f); },
            minorFractions[i]);

    meanBiasSamples.clear();
    biasVarianceSamples.clear();
    outlierProbabilitySamples.clear();
    minorFractionSamples.clear();
}

void AllelicFractionModeller::runMCMC(JavaUtil::Random& rng, int32_t numSamples, int32_t numBurnIn)
{
    const AllelicFraction& d = *data;
    // For example, numSamples 100 and numBurnIn 20 give sweeps 1 to 99, of which sweeps 20 to 99,
    // 80 in all, are stored.
    for (int32_t iteration = 1; iteration < numSamples; ++iteration) {
        // The lambdas read the members by reference, so each update conditions on the values drawn
        // just before it in this sweep.
        meanBias = sliceSample(
            rng, [&](double b) { return d.logLikelihood(b, biasVariance, outlierProbability); }, 0, 5, meanBias,
            meanBiasSliceWidth);
        biasVariance = sliceSample(
            rng, [&](double v) { return d.logLikelihood(meanBias, v, outlierProbability); }, 0, 1, biasVariance,
            biasVarianceSliceWidth);
        outlierProbability = sliceSample(
            rng, [&](double p) { return d.logLikelihood(meanBias, biasVariance, p); }, 0, 0.1, outlierProbability,
            outlierProbabilitySliceWidth);
        std::vector<double> next(minorFractions.size());
        for (size_t i = 0; i < minorFractions.size(); ++i) {
            // A segment with no sites gets NaN instead of a draw; a segment past the end of
            // siteCounts is sampled.
            if (i < siteCounts.size() && siteCounts[i] == 0) {
                next[i] = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            next[i] = sliceSample(
                rng, [&](double f) { return d.segmentLogLikelihood(i, meanBias, biasVariance, outlierProbability, f); },
                0, 0.5, minorFractions[i], minorFractionSliceWidths[i]);
        }
        minorFractions.swap(next);
        // The next sweep's global updates call logLikelihood, which reads data's minor fractions;
        // this copy makes them use the latest draws.
        data->minorFractions = minorFractions;
        if (iteration >= numBurnIn) {
            meanBiasSamples.push_back(meanBias);
            biasVarianceSamples.push_back(biasVariance);
            outlierProbabilitySamples.push_back(outlierProbability);
            minorFractionSamples.push_back(minorFractions);
        }
    }
}

std::vector<PosteriorSummary> AllelicFractionModeller::minorFractionPosteriors(double alpha) const
{
    std::vector<PosteriorSummary> out;
    std::vector<double> column(minorFractionSamples.size());
    for (size_t i = 0; i < minorFractions.size(); ++i) {
        // Column i gathers segment i's draw from every stored sweep. Each stored vector has
        // minorFractions.size() entries, since swap keeps the length.
        for (size_t s = 0; s < minorFractionSamples.size(); ++s) column[s] = minorFractionSamples[s][i];
        out.push_back(posteriorSummary(column, alpha));
    }
    return out;
}

PosteriorSummary AllelicFractionModeller::meanBiasPosterior(double alpha) const
{
    return posteriorSummary(meanBiasSamples, alpha);
}

PosteriorSummary AllelicFractionModeller::biasVariancePosterior(double alpha) const
{
    return posteriorSummary(biasVarianceSamples, alpha);
}

PosteriorSummary AllelicFractionModeller::outlierProbabilityPosterior(double alpha) const
{
    return posteriorSummary(outlierProbabilitySamples, alpha);
}
