// The allelic-fraction model of the tumor's heterozygous SNP sites.
//
// At a het site one allele is the minor one, present in a fraction f
// (0 <= f <= 0.5) of the tumor's copies; a reference read is sampled lambda
// times as often as an alternative one (the allelic bias), lambda following
// a gamma distribution of mean meanBias and variance biasVariance; with
// probability outlierProbability a site ignores all this and its
// alternative fraction is uniform on [0, 1].  Each SNP segment has one minor
// fraction.
//
// AllelicFraction holds the sites (grouped by contig), the current SNP
// segmentation as ranges of site indices, the per-segment minor fractions
// and the three global parameters, with the likelihoods and the maximum-
// likelihood fits built on them.  The SNP segmentation (snp_segmentation.cpp)
// fills and segments the sites.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/het_site.h"
#include "algo/cnv/matrix.h"

class BrentOptimizer;
class Segments;

// Set by TNcnv's debug option: progress lines and diagnostic listings and
// files of the copy-number modelling.
extern int tncnvDebugLevel;

// The log likelihood of one site's counts at bias lambda and minor fraction
// f, either allele being the minor one.
double siteLogLikelihood(int32_t alt, int32_t ref, double bias, double f);
// The log likelihood of one site's counts at alternative fraction f with the
// bias integrated out (Laplace's method) against a gamma density of shape
// alpha and rate beta.
double marginalSiteLogLikelihood(int32_t alt, int32_t ref, double alpha, double beta, double f);

// The optimiser of every fit of the model: at most 1000 evaluations,
// tolerance 0.001 |x| + 0.001.  Process-wide; used by one thread.
BrentOptimizer& afOptimizer();

class AllelicFraction {
public:
    // Sites [first, end) of the sites list.
    struct SiteRange {
        int32_t first = 0;
        int32_t end = 0;
        int32_t size() const { return end - first; }
    };

    AllelicFraction();
    virtual ~AllelicFraction();
    AllelicFraction(const AllelicFraction&) = delete;
    AllelicFraction& operator=(const AllelicFraction&) = delete;

    // Per site, the minor fraction that maximises siteLogLikelihood at this
    // bias on [0, 0.5] (a new vector).  At cacheBias (within 1e-8) the cached
    // values are returned once they exist.  A site without reads gets 0.5.
    std::vector<double> siteMinorFractions(double bias) const;
    // The log likelihood of segment i's sites with the outlier component.
    double segmentLogLikelihood(size_t i, double meanBias, double biasVariance, double outlierProbability,
                                double minorFraction) const;
    // The sum over the segments at their minor fractions; 0 without any.
    double logLikelihood(double meanBias, double biasVariance, double outlierProbability) const;

    // One starting minor fraction per segment from the counts (0.5 for a
    // segment without sites).
    void initMinorFractions();
    // The maxima of logLikelihood in one parameter, the others held at the
    // current values; no field changes.
    double optimizeMeanBias() const;
    double optimizeBiasVariance() const;
    double optimizeOutlierProbability() const;
    // Each segment's best minor fraction at the current global parameters.
    std::vector<double> optimizeMinorFractions() const;
    // Fits everything from the start values, alternating the global
    // parameters and the minor fractions until the log likelihood changes by
    // less than 0.5 (2 to 50 rounds).
    void estimateParameters();

    // SNP segmentation (snp_segmentation.cpp), in this order:
    // Fills sites from inputSites: every contig's sites together, in input
    // order, the contigs in byte-wise order of their names.
    void groupSitesByContig();
    // One probe per site, the per-site minor fractions at cacheBias
    // (siteFractionCache), the optimiser's settings and the merge coin's
    // seed.
    void prepareSites();
    // One segmentation pass of the sites' minor fractions at meanBias:
    // replaces segmentation and segments (and restarts the minor fractions).
    // With tncnvDebugLevel set and a debugPrefix, writes the signal and the
    // segments of pass n to <debugPrefix>_segmentation_signal_<n> and
    // <debugPrefix>_segments_<n>.
    void segmentSites();
    // Alternates segmentSites and estimateParameters until a pass repeats
    // the breakpoints of an earlier one (then one more pass is made) or
    // maxIterations passes were made.
    void runSnpSegmentation(int32_t maxIterations);
    // Makes the segments these site ranges [first, end) (first = end = -1
    // for a range without sites).
    void resetSegments(const std::vector<SiteRange>& ranges);

    std::vector<HetSite> sites;      // grouped by contig; every site index refers here
    std::vector<HetSite> inputSites; // the sites as handed over
    std::vector<std::string> contigNames;
    std::vector<std::string> sortedContigNames;
    std::vector<std::unique_ptr<Target>> probes; // one per site
    std::shared_ptr<Segments> segmentation;      // the last SNP segmentation, over probes
    std::vector<double> segmentationSignal;      // its input values, one per site
    std::vector<SiteRange> segments;             // the current segments as site ranges
    std::vector<double> minorFractions;          // one per segment
    std::vector<double> siteFractionCache;       // per site, at cacheBias
    double cacheBias = 1.0;
    double meanBias = 1.0;
    double biasVariance = 0.1;
    double outlierProbability = 0.01;
    std::string debugPrefix; // where the debug files go (the output path)
    int32_t segmentationPasses = 0;
};
