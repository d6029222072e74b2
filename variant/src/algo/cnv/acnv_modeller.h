// The joint copy-ratio and allelic-fraction model of TNcnv over one list of
// segments: fits both Markov chains, merges neighbouring segments whose two
// posteriors agree, and writes the result tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/cnv/allelic_fraction_modeller.h"
#include "algo/cnv/copy_ratio_modeller.h"
#include "algo/cnv/joint_segment.h"
#include "algo/cnv/posterior_summary.h"
#include "algo/cnv/slice_sampler.h"

class AllelicFraction;

class ACNVModeller {
public:
    // The state both chains start from: that of the seed 42.
    static constexpr int64_t kChainStart = 0x5DEECE647LL;

    ACNVModeller(std::vector<JointSegment> segments, AllelicFraction* data, int32_t numCopyRatioSamples,
                 int32_t numCopyRatioBurnIn, int32_t numAlleleFractionSamples, int32_t numAlleleFractionBurnIn);
    virtual ~ACNVModeller() = default;

    // Fits both models to the segments (data's segments follow them) and
    // refreshes both posterior lists.  Both chains start from kChainStart,
    // so refitting an unchanged list repeats the posteriors.
    void fit();
    // One left-to-right pass: a segment joins the merged segment to its left
    // when both are on one contig and their copy-ratio and minor-fraction
    // posteriors are both similar; the merged posteriors are combined by
    // precision weighting.
    void mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold);
    // <outputPath>.seg, <outputPath>.af.param and <outputPath>.cr.param.
    // Throws RuntimeError when a file cannot be written.
    void writeResults(const std::string& outputPath, const std::string& sampleName) const;

    // Similar when either mode is NaN, or when either interval, widened t
    // times, is wider than the distance between the modes.
    static bool similarPosteriors(const PosteriorSummary& a, const PosteriorSummary& b, double threshold);
    // The precision-weighted combination of a (the left, accumulated
    // segment) and b; the deciles are a's.
    static PosteriorSummary mergePosteriors(const PosteriorSummary& a, const PosteriorSummary& b);

    std::vector<JointSegment> segments;
    AllelicFraction* data;
    JavaUtil::Random rng;
    int32_t numCopyRatioSamples;
    int32_t numCopyRatioBurnIn;
    int32_t numAlleleFractionSamples;
    int32_t numAlleleFractionBurnIn;
    std::vector<PosteriorSummary> copyRatioSummaries;
    std::vector<PosteriorSummary> minorFractionSummaries;
    CopyRatioModeller copyRatioModeller;
    AllelicFractionModeller alleleFractionModeller;
};
