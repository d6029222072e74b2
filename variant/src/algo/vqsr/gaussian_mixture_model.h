// The Gaussian mixture model of variant recalibration, fitted by variational
// Bayes EM (random start, k-means, E- and M-steps until the mixture weights
// settle, a final maximum-likelihood step).  It scores data as log10
// likelihoods (or, for the bad model, turns the good model's likelihood into
// the log odds), marginalises missing annotations by Monte Carlo draws and
// finds each datum's culprit annotation.
//
// Every loop over the data runs in chunks of `partsize` data, one pool task
// per chunk; sums are formed per chunk and combined in chunk order on the
// calling thread, so a fit depends on the seed and the chunk size, never on
// the number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "algo/vqsr/multivariate_gaussian.h"
#include "algo/vqsr/variant_datum.h"

struct thread_coop;
namespace JavaUtil {
class Random;
}

// The settings of the recalibration model, filled from the algo's options.
struct VarCalParam {
    double shrinkage = 1.0;
    double dirichlet = 0.001;
    double prior_counts = 20.0;
    double max_mq = 0;
    int32_t max_gaussians = -1;
    int32_t max_neg_gaussians = 2;
    int32_t kmeans_iter = 100;
    int32_t max_iter = 150;
    int32_t min_iter = 2;
    int32_t min_training_variants = 1000;
    int32_t iter_for_marginal = 20;
    int32_t iter_for_marginal_mode = 0;
    double std_thresh = 10.0;
    double prob_tol = 0.002;
    double min_accept_lod = -2000.0;
    double bad_lod_thresh = -5.0;
    int32_t consistent = 0;
    int32_t partsize = 131072;
    int32_t debug = 0;
};

class GaussianMixtureModel {
public:
    GaussianMixtureModel(int numGaussians, int numAnnotations, const VarCalParam& param, JavaUtil::Random* rng);
    virtual ~GaussianMixtureModel();
    GaussianMixtureModel(const GaussianMixtureModel&) = delete;
    GaussianMixtureModel& operator=(const GaussianMixtureModel&) = delete;

    void runVBEM(const std::vector<Datum*>& data);
    void initRandomModel(const std::vector<Datum*>& data);
    void EStep(const std::vector<Datum*>& data);
    void MStep(const std::vector<Datum*>& data, const std::vector<double>& m0, const std::vector<double>& s0,
               double shrinkage, double dirichlet, double priorCounts, bool maximumLikelihood);
    double updateMixtureWeights();
    void evaluateModelParam(const std::vector<Datum*>& data);
    void evaluateData(const std::vector<Datum*>& data, bool isBadModel);
    double evaluateDatum(Datum& d, JavaUtil::Random& g) const;
    double evaluateDatumMarginalized(Datum& d, JavaUtil::Random& g) const;
    double evaluateDatumInOneDimension(const Datum& d, int j) const;
    void print(FILE* f) const;

    // Number of chunks of n data.
    int chunkCount(size_t n) const;
    // body(c, begin, end) for every chunk, as pool tasks when pool is set.
    void forChunks(thread_coop* pool, size_t n, const std::function<void(int, size_t, size_t)>& body) const;

    int numGaussians;
    int numAnnotations;
    VarCalParam param;
    std::vector<double> empiricalMu;
    std::vector<double> empiricalSigma;
    std::vector<BayesianMultivariateGaussian*> gaussians;
    std::vector<double> mixtureWeightLog10;
    std::vector<std::vector<double>> responsibility;
    bool evaluationReady = false;
    std::atomic<bool> valid{true};
    JavaUtil::Random* rng;
    thread_coop* coop = nullptr;
};

// Sets each datum's culprit: the annotation whose one-dimensional good minus
// bad log10 likelihood is smallest (-1 when every annotation is missing).
void findCulprit(const std::vector<Datum*>& data, const GaussianMixtureModel& good, const GaussianMixtureModel& bad);
