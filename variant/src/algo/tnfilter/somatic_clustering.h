// The learned model of how the somatic variants of one tumor spread over
// allele fractions (a mixture of a background, a high-fraction and binomial
// clusters, fitted by expectation-maximisation) and of how often a somatic
// variant of each kind occurs per callable site.  TNfilter owns one per run:
// its learning passes feed it every candidate allele and refit it; the
// model-using filters then ask it how likely a tumor allele is noise or a
// somatic variant.  Natural logarithms unless a name says log10.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/interval/interval.h"

class VariantGetter;

struct SomaticObservation {
    double tumorLogOdds = 0; // TLOD x ln 10
    int32_t altCount = 0;
    int32_t depth = 0;
    double artifactProb = 0;
    int32_t indelLength = 0; // ALT length - REF length
    double notSomaticProb = 0;
};

struct SomaticCluster {
    enum : int32_t { kBetaBinomial = 0, kBinomial = 1 };
    double alpha = 1, beta = 1;
    double logWeight = 0;
    double mean = 0; // binomial clusters
    double learningRate = 0.01;
    int64_t epochs = 10;
    double logNormalizer = 0; // -ln B(alpha, beta)
    double relativeSd = 0.01;
    int32_t family = kBetaBinomial;

    void updateNormalizer();
    // A binomial cluster kept as a tight Beta around mean m.
    void setMean(double m);
    // ln P(alt of depth) under the cluster's beta-binomial (weight excluded).
    double logLikelihood(int32_t alt, int32_t depth) const;
};

class SomaticClustering {
public:
    // Observations by contig, then 0-based position, in arrival order.
    typedef std::map<std::string, std::map<uint32_t, std::vector<SomaticObservation>>> Observations;

    explicit SomaticClustering(double callableSites);

    // The record's non-symbolic ALT alleles with their artefact and
    // non-somatic probabilities.  A tumor AD that does not have one entry
    // more than TLOD, or a TLOD count other than the ALT count, is an
    // InputError.
    void accumulate(const VariantGetter& record, const std::string& tumorSample,
                    const std::vector<double>& artifactProbs, const std::vector<double>& nonSomaticProbs);
    void mergeFrom(const SomaticClustering& other);
    void learn(const std::vector<Contig>& contigs);
    // The parameter lines of the statistics file; false on a write error.
    bool writeParams(FILE* out) const;

    // ln prior of a somatic variant of the indel length at one site (an SNV
    // shares its prior among three bases).  A length outside the table takes
    // the table's smallest value; a private copy (see keepLookedUpPriors)
    // stores it there, so that the length keeps that prior from then on.
    double logPrior(int32_t indelLength) const;
    // Marks this model as one thread's private copy: a prior looked up for a
    // length outside the table is kept under that length (the refit of the
    // priors touches only the lengths of the table).  The model shared by
    // the prediction workers is never marked and never changed by a lookup.
    void keepLookedUpPriors() { keepsLookups = true; }
    double logSomaticLikelihood(int32_t alt, int32_t depth) const;
    std::vector<double> clusterPosteriors(int32_t alt, int32_t depth) const;
    double noiseProbability(const SomaticObservation& o) const;
    std::vector<double> afQuantiles(int32_t count) const;

    const std::vector<SomaticCluster>& clusterList() const { return clusters; }
    double logNotArtifactPriorValue() const { return logNotArtifactPrior; }
    const std::map<int32_t, double>& priorTable() const { return logPriors; }
    void setLogPrior(int32_t length, double value) { logPriors[length] = value; }
    size_t observationCount() const;

private:
    double observationWeight(const SomaticObservation& o) const;
    void seedClusters();
    void emStep(bool updatePriors);
    template <class F>
    void forEachObservation(F&& f) const;

    int32_t maxIndelLength = 10;
    // Mutable for the lookups of a private copy (keepsLookups).
    mutable std::map<int32_t, double> logPriors;
    bool keepsLookups = false;
    double logNotArtifactPrior;
    std::vector<SomaticCluster> clusters;
    int32_t maxSeedRounds = 5;
    int32_t emIterations = 5;
    double peakQuantile = 0.1;
    int32_t quantileCount = 50;
    double maxNewClusterWeight = 0.9;
    double callableSites;
    double highAfAlpha = 10.0, highAfBeta = 1.0, highAfWeight = 0.01;
    int32_t artifactCount = 0;
    double artifactThreshold = 0.9;
    Observations observations;
    bool seeded = false;
    std::vector<std::string> contigOrder;
};

// A filter's hold on the run's model.  The filter made for the run reads
// (and, when merging, writes) the run's model; a copy of the filter (one
// learning worker's) owns a complete private copy of the model as it stood,
// which keeps the priors it looks up.
class SomaticModelHold {
public:
    explicit SomaticModelHold(SomaticClustering* run) : model(run) {}
    SomaticModelHold(const SomaticModelHold& other);
    SomaticModelHold& operator=(const SomaticModelHold&) = delete;

    const SomaticClustering* operator->() const { return model; }
    const SomaticClustering* get() const { return model; }
    // Writes every prior of the other hold's model into this one's: what a
    // worker's copy fixed for lengths outside the table reaches the run.
    void takePriors(const SomaticModelHold& other);

private:
    std::unique_ptr<SomaticClustering> owned;
    SomaticClustering* model;
};

// The posterior of the alternative when a hypothesis of prior e^logPrior has
// the ln likelihood ratio logOdds against it.
double errorPosterior(double logOdds, double logPrior);

// The peaks of the density bg over the grid af: per segment between local
// minima, the allele fraction of its highest point and the area under it.
std::vector<std::pair<double, double>> identifyPeaks(const std::vector<double>& af, const std::vector<double>& bg);
